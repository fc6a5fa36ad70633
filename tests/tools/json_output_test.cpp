// The JSON the tool writes: numbers rounded as before and never with an exponent (which
// Boost.JSON writes for doubles), strings escaped, members in order; and a timeline record
// read back as it was written.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "results/json_output.hpp"
#include "results/timeline_json.hpp"
#include "values/number_text.hpp"
#include "values/value_parsers.hpp"
#include "summary_json.hpp"

namespace {

namespace json = boost::json;

// Checks the text written for JSON and for people, and that a timeline record survives being
// written and read. The first tests compare exact strings, since parsing alone would not show
// rounding, exponents or member order. The timeline test goes through both directions,
// timelineRecord() to text and back through readTimelineRecord(), then damages a valid record in
// one place at a time to see it refused.
TEST(JsonOutputTest, NumbersAreRoundedAndWrittenWithoutAnExponent)
{
    const struct Case {
        // An absent value is written as null, and so are infinity and NaN, for which JSON has no
        // number. Trailing zeros are dropped: 1.25 to 3 decimals stays 1.25, and 2.0 becomes 2.
        std::optional<double> value;
        int decimals;
        const char* text;
    } cases[] = {
        {1.25, 3, "1.25"},          {0.0005, 3, "0.001"},     {2.0, 3, "2"},
        {0.5123456, 6, "0.512346"}, {1234567.0, 0, "1234567"}, {1234.56, 1, "1234.6"},
        {1e-7, 9, "0.0000001"},     {1e21, 0, "1000000000000000000000"},
        {98765.4321, 3, "98765.432"}, {std::nullopt, 3, "null"},
        {std::numeric_limits<double>::infinity(), 3, "null"}, {NAN, 1, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wsload::jsonText(wsload::fixedNumber(c.value, c.decimals)), c.text);
    }
    // Text that is already a number keeps its digits except trailing zeros; an exponent or an
    // empty text gives null.
    for (const auto& [text, written] : {std::pair{"0.087", "0.087"}, {"12.30", "12.3"}, {"null", "null"}, {"1e3", "null"}, {"", "null"}})
        EXPECT_EQ(wsload::jsonText(wsload::numberFromText(text)), written) << text;
}

TEST(JsonOutputTest, ObjectsKeepTheirOrderAndStringsAreEscaped)
{
    json::object object;
    object["z"] = 1;
    object["a"] = json::array{-2, 3.5, nullptr, true};
    object["text \"quoted\""] = std::string("line\nnext\x01 \xc3\xa9 back\\slash");
    // A double cannot hold this value exactly, so it shows that integers are not written by way of
    // one.
    object["big"] = std::numeric_limits<std::uint64_t>::max();
    object["empty"] = json::object();
    const std::string text = wsload::jsonText(object);
    EXPECT_EQ(text, "{\"z\":1,\"a\":[-2,3.5,null,true],\"text \\\"quoted\\\"\":\"line\\nnext\\u0001 \xc3\xa9 back\\\\slash\","
                    "\"big\":18446744073709551615,\"empty\":{}}");
    // Boost.JSON compares objects without regard to member order, so the order is checked only by
    // the text comparison above.
    EXPECT_EQ(tooltest::parseJson(text), json::value(object));
}

TEST(NumberTextTest, CountsHaveSeparatorsAndAUnitFollowsASpace)
{
    EXPECT_EQ(wsload::countText(std::uint64_t{0}), "0");
    EXPECT_EQ(wsload::countText(std::uint64_t{999}), "999");
    // 999 and 1000 are the two sides of the first separator. Below, -1234.6 is rounded to -1235
    // before grouping, and the sign takes no part in it.
    EXPECT_EQ(wsload::countText(std::uint64_t{1000}), "1,000");
    EXPECT_EQ(wsload::countText(std::uint64_t{1234567}), "1,234,567");
    EXPECT_EQ(wsload::countText(-1234.6), "-1,235");
    EXPECT_EQ(wsload::rateText(11030.4), "11,030/s");
    EXPECT_EQ(wsload::secondsText(0.1554), "0.155 s");
    EXPECT_EQ(wsload::secondsText(6.04, 1), "6.0 s");
    EXPECT_EQ(wsload::formatSeconds(wsload::Micros(155'000)), "0.155 s");
    EXPECT_EQ(wsload::percentText(99.84), "99.8%");
    // A small percentage keeps more decimals than a large one: 0.1234 gives 0.123%, 99.84 gives
    // 99.8%.
    EXPECT_EQ(wsload::percentText(0.1234), "0.123%");
}

TEST(TimelineJsonTest, ARecordReadsBackAsWritten)
{
    // held, connected, dropped and closed all differ, so a mix-up between them would show. They
    // also agree with each other: 7 held, 8 dropped and 5 closed make the 20 connected.
    wsload::TimelineSample sample;
    sample.seconds = 12.345;
    sample.held = 7;
    sample.connected = 20;
    sample.failures = {1, 2, 3, 4, 5, 6};
    sample.dropped = 8;
    sample.closed = 5;
    sample.serverCount = 17;
    sample.serverCountSeconds = 11.9;
    sample.serverCountUrls = 2;
    sample.stage = 2;
    const struct Case {
        const char* name;
        // Each change is applied to a copy of the sample, so the cases do not affect one another.
        // A stage of -1 stands for no stage.
        void (*change)(wsload::TimelineSample&);
    } cases[] = {
        {"in a stage", [](wsload::TimelineSample&) {}},
        {"closing, count unknown", [](wsload::TimelineSample& s) { s.closing = true, s.stage = -1, s.serverCount.reset(), s.serverCountSeconds.reset(), s.serverCountUrls = 0; }},
        {"no stages", [](wsload::TimelineSample& s) { s.stage = -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wsload::TimelineSample written = sample;
        c.change(written);
        const auto read = wsload::readTimelineRecord(tooltest::parseJson(wsload::jsonText(wsload::timelineRecord(written))));
        // An assertion, not an expectation, because the lines below dereference the result.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->seconds, written.seconds);
        EXPECT_EQ(read->held, written.held);
        EXPECT_EQ(read->connected, written.connected);
        EXPECT_EQ(read->failures, written.failures);
        EXPECT_EQ(read->dropped, written.dropped);
        EXPECT_EQ(read->closed, written.closed);
        EXPECT_EQ(read->serverCount, written.serverCount);
        EXPECT_EQ(read->serverCountSeconds, written.serverCountSeconds);
        EXPECT_EQ(read->serverCountUrls, written.serverCountUrls);
        EXPECT_EQ(read->closing, written.closing);
        EXPECT_EQ(read->stage, written.stage);
    }
    // One field wrong at a time is refused, not read as a zero.
    const json::value valid = wsload::timelineRecord(sample);
    // The values are wrong in different ways: negative, fractional, of another type, or far too
    // large, as 1e300 is for a time.
    const std::pair<const char*, json::value> broken[] = {
        {"open", -1}, {"opened", 1.5}, {"t", "1"}, {"stage", 0}, {"stage", "holding"}, {"server_count", "7"},
        {"server_count_t", "11.9"}, {"server_count_urls", -2}, {"failed", json::array{}}, {"t", 1e300}};
    for (const auto& [key, value] : broken) {
        SCOPED_TRACE(key);
        json::value record = valid;
        // The key must be spelled as timelineRecord() writes it: for an unknown key the brackets
        // would add a member and leave the real one valid.
        record.as_object()[key] = value;
        EXPECT_FALSE(wsload::readTimelineRecord(record)) << wsload::jsonText(record);
    }
    // A missing failure kind must be refused too, or it could pass for a count of zero.
    json::value withoutKind = valid;
    withoutKind.as_object()["failed"].as_object().erase("tls");
    EXPECT_FALSE(wsload::readTimelineRecord(withoutKind));
}

} // namespace
