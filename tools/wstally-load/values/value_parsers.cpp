// Hand-written parsers around std::from_chars, strict about every character.
#include "values/value_parsers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace wsload {
namespace {

std::optional<double> parseDecimal(std::string_view text)
{
    // from_chars would also take "-5", "inf" and "nan", so the first character must be a digit or
    // a point. The empty test comes first because front() needs a character.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
        return std::nullopt;
    double value = 0;
    // The fixed format takes no exponent: for "1e3" reading stops at the "e", and the end test
    // below refuses the text.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<Micros> parseDuration(std::string_view text)
{
    if (text == "0")
        return Micros(0);
    struct Unit {
        std::string_view suffix;
        double micros;
    };
    // Longer suffixes first: "ms" and "us" before "s", "m" last.
    constexpr Unit units[] = {{"us", 1}, {"ms", 1e3}, {"s", 1e6}, {"m", 60e6}, {"h", 3600e6}};
    // The first suffix that fits decides, with no second try: "500ms" also ends in "s", but is
    // read as 500 of "ms". "1.5m" becomes 1.5 * 60e6 = 90,000,000 us. A number without a unit,
    // such as "5", fits none and gives nullopt.
    for (const Unit& unit : units) {
        if (!text.ends_with(unit.suffix))
            continue;
        auto number = parseDecimal(text.substr(0, text.size() - unit.suffix.size()));
        if (!number)
            return std::nullopt;
        const double micros = *number * unit.micros;
        // Checked before rounding, so that llround() gets a value that fits 64 bits.
        if (micros > 1e15)
            return std::nullopt;
        return Micros(static_cast<std::int64_t>(std::llround(micros)));
    }
    return std::nullopt;
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text)
{
    // 10^15 has 16 digits, so longer text is refused unread, even if its extra digits are leading
    // zeros.
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 1'000'000'000'000'000)
        return std::nullopt;
    return value;
}

std::optional<double> parsePositiveNumber(std::string_view text)
{
    auto value = parseDecimal(text);
    // "0" and "0.0" parse as decimals but are refused here.
    if (!value || *value <= 0)
        return std::nullopt;
    return value;
}

std::string formatSeconds(Micros duration)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(duration.count()) / 1e6);
    return text;
}

std::string utcTimestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace wsload
