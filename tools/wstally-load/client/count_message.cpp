// What a count endpoint says, and how soon: {"count":N} (and a line feed) as one text frame,
// at once after the upgrade and every second after.
#include "client/count_subscriber.hpp"

#include <algorithm>
#include <charconv>

namespace wsload {

std::optional<std::int64_t> parseCountMessage(std::string_view payload)
{
    constexpr std::string_view prefix = "{\"count\":";
    if (payload.ends_with("\n"))
        payload.remove_suffix(1);
    if (!payload.starts_with(prefix) || !payload.ends_with("}"))
        return std::nullopt;
    const std::string_view digits = payload.substr(prefix.size(), payload.size() - prefix.size() - 1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

Micros firstCountWait(Micros timeout)
{
    return std::min<Micros>(timeout, std::chrono::seconds(2));
}

Micros countSilenceLimit(Micros timeout)
{
    return std::max<Micros>(timeout, std::chrono::seconds(3));
}

} // namespace wsload
