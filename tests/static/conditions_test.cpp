// Tests of the pure parts of conditional and partial requests: "Range" values against a
// size, and the If-Match / If-None-Match / If-Range decisions.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "static/byte_range.hpp"
#include "static/preconditions.hpp"

namespace staticfiles {
namespace {

// A ByteRange holds a start and a length, whereas the header gives inclusive positions: "5-5" is
// one byte, {5, 1}. With a size of 100, "90-200" is cut at the last byte and gives {90, 10}, and
// the suffix "-200" is limited to the whole 100 bytes.
TEST(ParseRange, ReadsRangesAgainstTheSize)
{
    struct Case {
        std::string_view value;
        std::vector<ByteRange> expected;
    };
    // An empty value or a list of blanks is a success with no ranges, not an error. Order and
    // duplicates are kept, and ranges are not merged. One that misses the content, such as "100-"
    // or "-0", is dropped as long as another one overlaps.
    const Case cases[] = {
        {"", {}},
        {"bytes=", {}},
        {"bytes= , ,", {}},
        {"bytes=0-9", {{0, 10}}},
        {"bytes=5-5", {{5, 1}}},
        {"bytes=0-", {{0, 100}}},
        {"bytes=99-", {{99, 1}}},
        {"bytes=90-200", {{90, 10}}},
        {"bytes=-10", {{90, 10}}},
        {"bytes=-100", {{0, 100}}},
        {"bytes=-200", {{0, 100}}},
        {"bytes= 0 - 9 ,\t20-29\r\n", {{0, 10}, {20, 10}}},
        {"bytes=20-29,0-9,0-9", {{20, 10}, {0, 10}, {0, 10}}},
        {"bytes=+5-+9", {{5, 5}}},
        {"bytes=100-,0-0", {{0, 1}}},
        {"bytes=-0,0-0", {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto ranges = parseRange(c.value, 100);
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(ranges.has_value()) << ranges.error().message();
        EXPECT_EQ(*ranges, c.expected);
    }
}

TEST(ParseRange, RejectsMalformedAndNonOverlappingValues)
{
    struct Case {
        std::string_view value;
        std::int64_t size;
        RangeError expected;
    };
    // A syntax error outranks a miss: "100-,x" is invalid although its first range alone would
    // give noOverlap. 9223372036854775808 is one more than a signed 64-bit integer holds and so is
    // invalid, while 9223372036854775807 still parses and merely lies past the end. The prefix has
    // to be exactly "bytes=", in lower case and with nothing before it. With a size of 0 even "0-"
    // has no byte to start at.
    const Case cases[] = {
        {"items=0-9", 100, RangeError::invalid},
        {"Bytes=0-9", 100, RangeError::invalid},
        {" bytes=0-9", 100, RangeError::invalid},
        {"bytes=9-0", 100, RangeError::invalid},
        {"bytes=0--5", 100, RangeError::invalid},
        {"bytes=0", 100, RangeError::invalid},
        {"bytes=-", 100, RangeError::invalid},
        {"bytes=--5", 100, RangeError::invalid},
        {"bytes=-5-6", 100, RangeError::invalid},
        {"bytes=a-9", 100, RangeError::invalid},
        {"bytes=0-b", 100, RangeError::invalid},
        {"bytes=0x1-9", 100, RangeError::invalid},
        {"bytes=1_0-20", 100, RangeError::invalid},
        {"bytes=9223372036854775808-", 100, RangeError::invalid},
        {"bytes=0-9223372036854775808", 100, RangeError::invalid},
        {"bytes=0-9,x", 100, RangeError::invalid},
        {"bytes=100-,x", 100, RangeError::invalid},
        {"bytes=100-", 100, RangeError::noOverlap},
        {"bytes=100-200,9223372036854775807-", 100, RangeError::noOverlap},
        {"bytes=-0", 100, RangeError::noOverlap},
        {"bytes=0-", 0, RangeError::noOverlap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto ranges = parseRange(c.value, c.size);
        ASSERT_FALSE(ranges.has_value());
        EXPECT_EQ(ranges.error(), c.expected);
    }
    // The file handler's 416 replies carry these two messages as their body text, so changing the
    // wording changes what clients receive.
    EXPECT_EQ(make_error_code(RangeError::invalid).message(), "invalid range");
    EXPECT_EQ(make_error_code(RangeError::noOverlap).message(), "invalid range: failed to overlap");
}

// No entity tag ever matches here: a tag in If-Match fails the request, and one in If-None-Match
// lets it proceed. "*" is what can match.
TEST(CheckPreconditions, MatchesOnlyTheWildcardAndDropsRangesUnderIfRange)
{
    using Kind = PreconditionOutcome::Kind;
    struct Case {
        std::string_view name;
        bool safeMethod;
        // Designated initialisers must follow the declaration order of the fields: ifMatch,
        // ifNoneMatch, range, ifRange.
        ConditionalHeaders headers;
        Kind kind;
        std::string_view range;
    };
    // List scanning stops at the first malformed tag, so in "a, *" the unquoted "a" hides the
    // wildcard. A match in If-None-Match means notModified for a safe method and failed for
    // others. If-Range removes the range for a safe method but is ignored on POST, where the range
    // stays.
    const Case cases[] = {
        {"nothing", true, {}, Kind::proceed, ""},
        {"if-match *", true, {.ifMatch = "*"}, Kind::proceed, ""},
        {"if-match list reaching *", false, {.ifMatch = "\"a\", W/\"b\" ,, *"}, Kind::proceed, ""},
        {"if-match tag", true, {.ifMatch = "\"a\""}, Kind::failed, ""},
        {"if-match stops at a malformed tag", true, {.ifMatch = "a, *"}, Kind::failed, ""},
        {"if-match unterminated tag", true, {.ifMatch = "\"a, *"}, Kind::failed, ""},
        {"if-none-match * on GET", true, {.ifNoneMatch = "*"}, Kind::notModified, ""},
        {"if-none-match * on POST", false, {.ifNoneMatch = "*"}, Kind::failed, ""},
        {"if-none-match list reaching *", true, {.ifNoneMatch = "W/\"a\", *"}, Kind::notModified, ""},
        {"if-none-match tag", true, {.ifNoneMatch = "\"a\""}, Kind::proceed, ""},
        {"if-none-match stops at a malformed tag", true, {.ifNoneMatch = "a, *"}, Kind::proceed, ""},
        {"if-match before if-none-match", true, {.ifMatch = "\"a\"", .ifNoneMatch = "*"}, Kind::failed, ""},
        {"range", true, {.range = "bytes=0-1"}, Kind::proceed, "bytes=0-1"},
        {"range, if-range tag", true, {.range = "bytes=0-1", .ifRange = "\"a\""}, Kind::proceed, ""},
        {"range, if-range date", true,
         {.range = "bytes=0-1", .ifRange = "Mon, 02 Jan 2006 15:04:05 GMT"}, Kind::proceed, ""},
        {"range, if-range on POST", false, {.range = "bytes=0-1", .ifRange = "\"a\""}, Kind::proceed, "bytes=0-1"},
        {"range under if-none-match *", true, {.ifNoneMatch = "*", .range = "bytes=0-1"}, Kind::notModified, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreconditionOutcome outcome = checkPreconditions(c.safeMethod, c.headers);
        EXPECT_EQ(outcome.kind, c.kind);
        // The range that is left is what the caller should serve; it is empty when the outcome is
        // notModified, even if the request had one.
        EXPECT_EQ(outcome.range, c.range);
    }
}

} // namespace
} // namespace staticfiles
