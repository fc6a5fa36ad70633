/*
 * Reads range requests and formats the answers to them. parseRange() turns the header text into
 * start and length pairs that lie inside the content and hold at least one byte; the formatting
 * functions rely on both properties and do not check them again. Failures travel as RangeError
 * values wrapped in a Boost error code, so a caller can tell bad syntax from ranges that merely
 * miss the content.
 */
#include "static/byte_range.hpp"

#include <limits>
#include <optional>

#include "http/target.hpp"
#include <random>

namespace staticfiles {
namespace {

class RangeErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "staticfiles.range"; }
    std::string message(int value) const override
    {
        switch (static_cast<RangeError>(value)) {
        case RangeError::invalid: return "invalid range";
        case RangeError::noOverlap: return "invalid range: failed to overlap";
        }
        // Reached for a number outside the enum, since an error code can carry any int.
        return "unknown range error";
    }
};

std::string_view trimSpace(std::string_view text)
{
    return http::trim(text, " \t\r\n");
}

// A signed decimal in the 64-bit range, an optional "+" or "-" included.
std::optional<std::int64_t> parseDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Also catches a lone "+" or "-", whose sign has just been removed.
    if (text.empty())
        return std::nullopt;
    // Accumulated as a negative number so that the most negative value fits.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. With value at
        // -922337203685477580, a digit 8 passes and reaches the lowest value exactly; a digit 9
        // makes the limit -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so negating it would overflow:
        // "9223372036854775808" is refused, with a "-" in front it is accepted.
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace

const boost::system::error_category& rangeErrorCategory()
{
    // One shared object, because error codes compare their categories by identity; a second
    // instance would make equal errors look different.
    static const RangeErrorCategory category;
    return category;
}

// Found by argument-dependent lookup, this lets parseRange() return a bare RangeError and lets
// callers compare error() with one.
boost::system::error_code make_error_code(RangeError error)
{
    return {static_cast<int>(error), rangeErrorCategory()};
}

// Works through the list one comma at a time; a syntax error in any examined item rejects the
// whole value. For size 1477, "bytes=0-99,-50" gives {0, 100} and {1427, 50}.
boost::system::result<std::vector<ByteRange>> parseRange(std::string_view value, std::int64_t size)
{
    std::vector<ByteRange> ranges;
    if (value.empty())
        return ranges;
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit))
        return RangeError::invalid;
    value.remove_prefix(unit.size());

    // Remembers that a well-formed range missed the content, which tells "nothing overlaps" apart
    // from "nothing was asked for" at the end.
    bool skipped = false;
    for (;;) {
        auto comma = value.find(',');
        // Without a further comma the count is npos, which takes the rest of the text. Blank
        // items, as in "0-1,,5-6", are passed over.
        std::string_view spec = trimSpace(value.substr(0, comma));
        if (!spec.empty()) {
            auto dash = spec.find('-');
            if (dash == std::string_view::npos)
                return RangeError::invalid;
            std::string_view first = trimSpace(spec.substr(0, dash));
            std::string_view last = trimSpace(spec.substr(dash + 1));
            if (first.empty()) {
                // "-n": the last n bytes.
                if (last.empty() || last.front() == '-')
                    return RangeError::invalid;
                auto count = parseDecimal(last);
                if (!count || *count < 0)
                    return RangeError::invalid;
                // No bytes to send (a zero suffix, or an empty file): nothing overlaps.
                std::int64_t length = std::min(*count, size);
                if (length == 0)
                    skipped = true;
                else
                    ranges.push_back({size - length, length});
            } else {
                auto start = parseDecimal(first);
                if (!start || *start < 0)
                    return RangeError::invalid;
                // Checked before any length is computed, so the lengths below are at least 1. The
                // end of a skipped range is not read.
                if (*start >= size) {
                    skipped = true;
                } else if (last.empty()) {
                    ranges.push_back({*start, size - *start});
                } else {
                    auto end = parseDecimal(last);
                    if (!end || *end < *start)
                        return RangeError::invalid;
                    // Both ends are inclusive, hence the + 1. The end is clamped first, which also
                    // keeps the sum from overflowing: "0-5000" of 1477 bytes gives 1476 - 0 + 1 =
                    // 1477.
                    ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    // One usable range is enough for success; the skipped ones are then dropped silently.
    if (skipped && ranges.empty())
        return RangeError::noOverlap;
    return ranges;
}

std::int64_t sumLengths(std::span<const ByteRange> ranges)
{
    // Overlapping ranges count in full each time, so the sum can exceed the content size.
    std::int64_t sum = 0;
    for (const ByteRange& range : ranges)
        sum += range.length;
    return sum;
}

std::string formatContentRange(ByteRange range, std::int64_t size)
{
    // The last position is inclusive: {0, 100} ends at 0 + 100 - 1 = 99. A length of 0 would put
    // the end before the start.
    return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
           std::to_string(size);
}

std::string formatMultipart(std::string_view content, std::span<const ByteRange> ranges,
                            std::string_view contentType, std::string_view boundary)
{
    const auto size = static_cast<std::int64_t>(content.size());
    std::string body;
    for (const ByteRange& range : ranges) {
        // The line break before a delimiter belongs to the delimiter, not to the preceding part's
        // bytes, so the first one goes without.
        body += body.empty() ? "--" : "\r\n--";
        body += boundary;
        body += "\r\nContent-Range: ";
        body += formatContentRange(range, size);
        body += "\r\n";
        if (!contentType.empty()) {
            body += "Content-Type: ";
            body += contentType;
            body += "\r\n";
        }
        body += "\r\n";
        body += content.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
    }
    // The two dashes after the boundary mark the end of the last part.
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

std::string makeBoundary()
{
    // One generator per thread, seeded once from the system's entropy source.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    constexpr std::string_view digits = "0123456789abcdef";
    std::string boundary(60, '0');
    // Four draws fill the 60 digits. Each 64-bit draw yields 15 digits of 4 bits, and its top 4
    // bits go unused.
    for (std::size_t i = 0; i < boundary.size(); i += 15) {
        std::uint64_t bits = generator();
        for (std::size_t j = i; j < i + 15; ++j, bits >>= 4)
            boundary[j] = digits[bits & 0xf];
    }
    return boundary;
}

} // namespace staticfiles
