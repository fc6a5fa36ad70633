// Boost.JSON escapes the strings and writes the integers; only doubles are written here.
#include "results/json_output.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>

namespace wsload {
namespace {

namespace json = boost::json;

// Room for any double in fixed notation: 309 integer digits, or 17 digits behind 307 zeros.
constexpr std::size_t doubleTextSize = 400;

// Turns Boost.JSON values into compact text and makes rounded numbers for them. jsonText() walks a
// value with append(), which writes objects and arrays itself to reach the doubles inside, sends
// those to appendDouble() and leaves the other kinds to the library. Non-finite numbers end as
// null, since JSON cannot write them.
void appendDouble(std::string& out, double value)
{
    char text[doubleTextSize];
    // Without a precision to_chars gives the shortest digits that read back as the same double:
    // 3.0 becomes 3, and 1e-7 becomes 0.0000001.
    const auto written = std::isfinite(value) ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
                                              : std::to_chars_result{text, std::errc::value_too_large};
    if (written.ec != std::errc())
        out += "null";
    else
        out.append(text, written.ptr);
}

void append(std::string& out, const json::value& value)
{
    switch (value.kind()) {
    case json::kind::object: {
        out += '{';
        bool first = true;
        for (const json::key_value_pair& member : value.get_object()) {
            out += first ? "" : ",";
            first = false;
            out += json::serialize(member.key());
            out += ':';
            append(out, member.value());
        }
        out += '}';
        break;
    }
    case json::kind::array: {
        out += '[';
        bool first = true;
        for (const json::value& item : value.get_array()) {
            out += first ? "" : ",";
            first = false;
            append(out, item);
        }
        out += ']';
        break;
    }
    case json::kind::double_:
        appendDouble(out, value.get_double());
        break;
    default: // strings, integers, booleans, null
        out += json::serialize(value);
    }
}

} // namespace

// Rounds by way of text: 1.23456 with 2 decimals is written as 1.23 and read back as the double
// nearest to that, which appendDouble() later prints as 1.23 again.
json::value fixedNumber(std::optional<double> value, int decimals)
{
    if (!value || !std::isfinite(*value))
        return nullptr;
    char text[doubleTextSize];
    const auto written = std::to_chars(text, text + sizeof text, *value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc())
        return nullptr;
    return numberFromText(std::string_view(text, static_cast<std::size_t>(written.ptr - text)));
}

json::value numberFromText(std::string_view text)
{
    double number = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::fixed);
    // The whole text has to be a number: "12ms" leaves a rest and gives null, and so does "1e5",
    // because the fixed format stops at the e.
    if (text.empty() || read.ec != std::errc() || read.ptr != text.data() + text.size() || !std::isfinite(number))
        return nullptr;
    return number;
}

std::string jsonText(const json::value& value)
{
    std::string out;
    append(out, value);
    return out;
}

} // namespace wsload
