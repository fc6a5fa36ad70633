// Tests of the option library: integer syntax, %q quoting, reading argument lists and
// the usage text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "flags/flag_set.hpp"
#include "flags/parse_int.hpp"
#include "flags/quote.hpp"

namespace flags {
namespace {

// Drives the option library through tables of input and expected result, from its smallest parts
// up to whole argument lists. parseInt and quote are checked alone first; the messages and usage
// text expected from FlagSet then show the same error words and the same escapes. The define calls
// return references, so a test calls parse on the set and reads those references to see what was
// stored. Table loops put the input in a SCOPED_TRACE, so a failure names the case that caused it.
TEST(ParseInt, ReadsValidForms)
{
    struct Case {
        std::string_view text;
        std::int64_t expected;
    };
    // The prefix picks the base, and a bare leading 0 means octal: 0777 is 7*64 + 7*8 + 7 = 511.
    // An underscore may stand between two digits or right after a prefix, and the bare 0 counts as
    // one, so 0_10 is 8. INT64_MIN has to be accepted although its magnitude, 2^63, does not fit a
    // positive int64_t. The long run of zeros shows that length alone is no overflow.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"8080", 8080},
        {"+8080", 8080},
        {"-8080", -8080},
        {"010", 8},
        {"0777", 511},
        {"0x1f", 31},
        {"0X1F", 31},
        {"0xaBc", 2748},
        {"-0x10", -16},
        {"0o17", 15},
        {"0O17", 15},
        {"0b101", 5},
        {"0B101", 5},
        {"00", 0},
        {"8_080", 8080},
        {"1_000_000", 1000000},
        {"0_10", 8},
        {"0x_1f", 31},
        {"0b_1_0", 2},
        {"-1_0", -10},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7fffffffffffffff", INT64_MAX},
        {"-0x8000000000000000", INT64_MIN},
        {"0000000000000000000000000000000000000001", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parseInt(c.text);
        // The assertion leaves the whole test at the first bad case, so *result below is read only
        // when there is a value.
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(ParseInt, RejectsMalformedAndOutOfRangeText)
{
    struct Case {
        std::string_view text;
        IntError expected;
    };
    // An underscore needs a digit after it and a digit or base prefix before it: 0_ lacks the
    // first, and -_8 the second, since a sign is no prefix. A leading 0 makes 08080 octal, where 8
    // is no digit. The range cases sit just past the limits: 0x8000000000000000 is 2^63 and must
    // not turn into a negative number, and 18446744073709551616 is 2^64, which would wrap to 0 in
    // 64 bits.
    const Case cases[] = {
        {"", IntError::parse},
        {"+", IntError::parse},
        {"-", IntError::parse},
        {"+-1", IntError::parse},
        {"--1", IntError::parse},
        {" 1", IntError::parse},
        {"1 ", IntError::parse},
        {"12a", IntError::parse},
        {"1.5", IntError::parse},
        {"08080", IntError::parse},
        {"09", IntError::parse},
        {"0x", IntError::parse},
        {"0o", IntError::parse},
        {"0b", IntError::parse},
        {"0x_", IntError::parse},
        {"0xg", IntError::parse},
        {"0o8", IntError::parse},
        {"0b2", IntError::parse},
        {"x1", IntError::parse},
        {"8__080", IntError::parse},
        {"_8", IntError::parse},
        {"8_", IntError::parse},
        {"-_8", IntError::parse},
        {"0x1f_", IntError::parse},
        {"0_", IntError::parse},
        {"9223372036854775808", IntError::range},
        {"-9223372036854775809", IntError::range},
        {"0x8000000000000000", IntError::range},
        {"18446744073709551616", IntError::range},
        {"99999999999999999999999999999999999999", IntError::range},
        {"-99999999999999999999999999999999999999", IntError::range},
        {"9_223_372_036_854_775_808", IntError::range},
        // Malformed text is a parse error even when its digits already overflow.
        {"99999999999999999999999999999999999999x", IntError::parse},
        {"99999999999999999999999999999999999999_", IntError::parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parseInt(c.text);
        // The streamed *result is evaluated only when the assertion fails, which is when the
        // result does hold a value.
        ASSERT_TRUE(result.has_error()) << "parsed as " << *result;
        EXPECT_EQ(result.error(), make_error_code(c.expected));
    }
}

TEST(ParseInt, ErrorCodesCarryTheirMessages)
{
    // These words come back at the end of the "invalid value" messages expected from FlagSet
    // below, so a change here has to be made there too.
    EXPECT_EQ(make_error_code(IntError::parse).message(), "parse error");
    EXPECT_EQ(make_error_code(IntError::range).message(), "value out of range");
    // Addresses are compared, so a second category object with the same name would not pass.
    EXPECT_EQ(&make_error_code(IntError::range).category(), &intErrorCategory());
    // This line compiles only while IntError converts implicitly to a Boost error code, so it
    // guards that conversion as well as the value.
    const boost::system::error_code code = IntError::parse;
    EXPECT_EQ(code, make_error_code(IntError::parse));
    EXPECT_NE(code, make_error_code(IntError::range));
}

TEST(Quote, EscapesLikePercentQ)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"0.0.0.0", R"("0.0.0.0")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"'single'", R"("'single'")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("a\0b", 3), R"("a\x00b")"},
        {"\x1b[0m", R"("\x1b[0m")"},
        {"\x1f\x7f", R"("\x1f\x7f")"},
        {"~ !", R"("~ !")"},
        // Printable UTF-8 is copied unchanged.
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // Invalid UTF-8 is escaped byte by byte.
        {"\xff", R"("\xff")"},
        {"a\x80z", R"("a\x80z")"},
        {"\xe2\x82", R"("\xe2\x82")"},
        {"\xe2\x82x", R"("\xe2\x82x")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
        // Valid but non-printing code points.
        {"\xc2\x80", R"("\u0080")"},
        {"\xc2\x9f", R"("\u009f")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xc2\xad", R"("\u00ad")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    };
    for (const Case& c : cases) {
        // The trace shows the quoted form because the raw text may hold control bytes or invalid
        // UTF-8.
        SCOPED_TRACE(quote(c.text));
        EXPECT_EQ(quote(c.text), c.expected);
    }
}

// Two options as a server would define them, shared by the tests below. The set has to stay the
// first member: members are initialised in declaration order, and both references are bound by
// calls on it. A copy's references would still refer to the original's values.
struct ServerFlags {
    FlagSet set{"./wstally"};
    std::string& host = set.defineString("host", "0.0.0.0", "IP address to bind");
    std::int64_t& port = set.defineInt("port", 8080, "Port to listen on");
};

TEST(FlagSetParse, StoresValuesAndKeepsTheRest)
{
    struct Case {
        std::vector<std::string> args;
        std::string host;
        std::int64_t port;
        std::vector<std::string> rest;
    };
    // An option without = takes the next argument whatever it looks like, so -host -port 9000
    // stores "-port" as the host and leaves 9000 over. A value after = starts at the first one, so
    // -host=a=b gives a=b. Reading stops at the first argument that is no option, including "-"
    // and the empty string, and that argument stays in the rest. A "--" in that place also stops
    // reading but is dropped. When an option is repeated, the last value wins.
    const Case cases[] = {
        {{}, "0.0.0.0", 8080, {}},
        {{"-port", "9000"}, "0.0.0.0", 9000, {}},
        {{"--port", "9000"}, "0.0.0.0", 9000, {}},
        {{"-port=9000"}, "0.0.0.0", 9000, {}},
        {{"--port=9000"}, "0.0.0.0", 9000, {}},
        {{"-port", "0x10"}, "0.0.0.0", 16, {}},
        {{"-port", "-1"}, "0.0.0.0", -1, {}},
        {{"-host", "127.0.0.1", "-port", "1"}, "127.0.0.1", 1, {}},
        {{"-host="}, "", 8080, {}},
        {{"-host=a=b"}, "a=b", 8080, {}},
        {{"-host", ""}, "", 8080, {}},
        {{"-host", "-port", "9000"}, "-port", 8080, {"9000"}},
        {{"-host", "--"}, "--", 8080, {}},
        {{"-port", "1", "-port", "2"}, "0.0.0.0", 2, {}},
        {{"-host=a", "--host", "b"}, "b", 8080, {}},
        {{"extra", "-port", "9000"}, "0.0.0.0", 8080, {"extra", "-port", "9000"}},
        {{"-port", "1", "extra", "-host", "x"}, "0.0.0.0", 1, {"extra", "-host", "x"}},
        {{"--", "-port", "9000"}, "0.0.0.0", 8080, {"-port", "9000"}},
        {{"-port", "1", "--"}, "0.0.0.0", 1, {}},
        {{"-", "-port", "9000"}, "0.0.0.0", 8080, {"-", "-port", "9000"}},
        {{""}, "0.0.0.0", 8080, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A new set for each case, so that a value stored by one case cannot pass for a default in
        // the next.
        ServerFlags flags;
        const ParseResult result = flags.set.parse(c.args);
        EXPECT_EQ(result.outcome, ParseOutcome::done);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(flags.host, c.host);
        EXPECT_EQ(flags.port, c.port);
        EXPECT_EQ(result.rest, c.rest);
    }
}

TEST(FlagSetParse, ReportsHelpAndErrors)
{
    struct Case {
        std::vector<std::string> args;
        ParseOutcome outcome;
        std::string message;
    };
    // Names are case-sensitive, and messages show them with one dash even when two were typed,
    // while a syntax error repeats the argument as given. -port at the end lacks an argument, but
    // -port= supplies an empty one, which then fails as an integer. A help request ignores any
    // value attached to it and ends reading, so the -nope after --h=x is not reported.
    const Case cases[] = {
        {{"-h"}, ParseOutcome::help, ""},
        {{"--help"}, ParseOutcome::help, ""},
        {{"-help=1"}, ParseOutcome::help, ""},
        {{"--h=x", "-nope"}, ParseOutcome::help, ""},
        {{"-port", "1", "-help"}, ParseOutcome::help, ""},
        {{"-PORT", "9000"}, ParseOutcome::error, "flag provided but not defined: -PORT"},
        {{"--verbose=1"}, ParseOutcome::error, "flag provided but not defined: -verbose"},
        {{"-Help"}, ParseOutcome::error, "flag provided but not defined: -Help"},
        {{"-H"}, ParseOutcome::error, "flag provided but not defined: -H"},
        {{"---x"}, ParseOutcome::error, "bad flag syntax: ---x"},
        {{"-=x"}, ParseOutcome::error, "bad flag syntax: -=x"},
        {{"--=x"}, ParseOutcome::error, "bad flag syntax: --=x"},
        {{"-port"}, ParseOutcome::error, "flag needs an argument: -port"},
        {{"-host", "x", "--host"}, ParseOutcome::error, "flag needs an argument: -host"},
        {{"-port", "08080"}, ParseOutcome::error,
         R"(invalid value "08080" for flag -port: parse error)"},
        {{"-port="}, ParseOutcome::error, R"(invalid value "" for flag -port: parse error)"},
        {{"--port=80x"}, ParseOutcome::error, R"(invalid value "80x" for flag -port: parse error)"},
        {{"-port", "a\tb"}, ParseOutcome::error,
         R"(invalid value "a\tb" for flag -port: parse error)"},
        {{"-port", "9223372036854775808"}, ParseOutcome::error,
         R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
        // The first error ends reading, so a later help request is not seen.
        {{"-nope", "-h"}, ParseOutcome::error, "flag provided but not defined: -nope"},
        {{"-port", "x", "-h"}, ParseOutcome::error, R"(invalid value "x" for flag -port: parse error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ServerFlags flags;
        const ParseResult result = flags.set.parse(c.args);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(FlagSetParse, DefinedHelpNamesAreOrdinaryOptions)
{
    FlagSet set("prog");
    std::string& help = set.defineString("help", "", "topic");
    std::int64_t& h = set.defineInt("h", 0, "height");
    // The undefined -x comes last to prove that reading went past the other two. Were -help still
    // a request for help, the outcome would be help and h would keep its 0.
    const std::vector<std::string> args = {"-help", "flags", "-h=3", "-x"};
    const ParseResult result = set.parse(args);
    EXPECT_EQ(result.outcome, ParseOutcome::error);
    EXPECT_EQ(result.message, "flag provided but not defined: -x");
    EXPECT_EQ(help, "flags");
    EXPECT_EQ(h, 3);
}

TEST(FlagSetUsage, ListsOptionsSortedWithDefaults)
{
    ServerFlags flags;
    // Each option takes two lines, the second indented by four spaces and a tab. String defaults
    // stand in double quotes, integer defaults do not.
    EXPECT_EQ(flags.set.usage(), "Usage of ./wstally:\n"
                                 "  -host string\n"
                                 "    \tIP address to bind (default \"0.0.0.0\")\n"
                                 "  -port int\n"
                                 "    \tPort to listen on (default 8080)\n");

    // Zero defaults are left out; definition order does not matter.
    FlagSet set("p");
    set.defineInt("zeta", 0, "z");
    set.defineString("alpha", "", "a");
    // The default holds a real tab, which the usage text shows as a backslash and a t, as quote
    // would write it.
    set.defineString("mid", "tab\there", "m");
    set.defineInt("neg", -5, "n");
    EXPECT_EQ(set.usage(), "Usage of p:\n"
                           "  -alpha string\n    \ta\n"
                           "  -mid string\n    \tm (default \"tab\\there\")\n"
                           "  -neg int\n    \tn (default -5)\n"
                           "  -zeta int\n    \tz\n");
}

} // namespace
} // namespace flags
