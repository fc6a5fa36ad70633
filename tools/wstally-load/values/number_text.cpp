/*
 * Turns numbers into display text; the double forms pass through the integer countText(), which
 * alone places the separators.
 */
#include "values/number_text.hpp"

#include <cmath>
#include <cstdio>

namespace wsload {

std::string countText(std::uint64_t count)
{
    std::string digits = std::to_string(count);
    // Works from the right, so an insertion never shifts a place still to come: 1234567 gets its
    // commas at 4, then 1.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string countText(double count)
{
    if (!std::isfinite(count))
        return "n/a";
    const std::string whole = countText(static_cast<std::uint64_t>(std::llround(std::fabs(count))));
    // -0.4 rounds to zero and gets no minus sign.
    return count <= -0.5 ? "-" + whole : whole;
}

std::string rateText(double perSecond)
{
    return countText(perSecond) + "/s";
}

std::string secondsText(double seconds, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f s", decimals, seconds);
    return text;
}

std::string percentText(double percent)
{
    char text[32];
    std::snprintf(text, sizeof text, percent == 0 || percent >= 10 ? "%.1f%%" : "%.3g%%", percent);
    return text;
}

} // namespace wsload
