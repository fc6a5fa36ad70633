// Reads the value of an integer option: sign, base prefix, digit separators, then the
// magnitude, checked against the signed 64-bit range.
#include "flags/parse_int.hpp"

#include <limits>
#include <string>

namespace flags {
namespace {

class IntErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "flags.int"; }

    std::string message(int value) const override
    {
        switch (static_cast<IntError>(value)) {
        case IntError::parse:
            return "parse error";
        case IntError::range:
            return "value out of range";
        }
        return "unknown integer error";
    }
};

char toLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The digit's value, or 36 (above every base) for a character that is no digit.
unsigned digitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    const char lower = toLower(c);
    if (lower >= 'a' && lower <= 'z') {
        return static_cast<unsigned>(lower - 'a' + 10);
    }
    return 36;
}

} // namespace

const boost::system::error_category& intErrorCategory()
{
    static const IntErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(IntError error)
{
    return {static_cast<int>(error), intErrorCategory()};
}

boost::system::result<std::int64_t> parseInt(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return IntError::parse;
    }

    unsigned base = 10;
    // A base prefix counts as a digit, so an underscore may follow it directly.
    bool afterDigit = false;
    if (text.front() == '0') {
        afterDigit = true;
        const char marker = text.size() >= 3 ? toLower(text[1]) : '\0';
        if (marker == 'x' || marker == 'o' || marker == 'b') {
            base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }

    // Any syntax error wins over overflow, so the whole text is checked before the range
    // result is reported.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c == '_') {
            if (!afterDigit) {
                return IntError::parse;
            }
            afterDigit = false;
            continue;
        }
        const unsigned digit = digitValue(c);
        if (digit >= base) {
            return IntError::parse;
        }
        afterDigit = true;
        if (overflow) {
            continue;
        }
        if (magnitude > (limit - digit) / base) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * base + digit;
    }
    if (!afterDigit) {
        return IntError::parse; // a trailing underscore
    }

    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (overflow || magnitude > maxPositive + (negative ? 1 : 0)) {
        return IntError::range;
    }
    if (negative) {
        // Negating in unsigned arithmetic also covers the minimum, whose magnitude has no
        // positive int64 counterpart.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

} // namespace flags
