// Option values: durations ("500ms", "10s", "1.5m", "2h"), whole numbers and rates.
// Each gives nullopt for text it does not accept; the caller names the option.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsload {

using Micros = std::chrono::microseconds;

// A decimal number and a unit (us, ms, s, m, h); "0" alone is zero.
std::optional<Micros> parseDuration(std::string_view text);

// Decimal digits only, at most 10^15.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// A decimal number greater than zero.
std::optional<double> parsePositiveNumber(std::string_view text);

// Seconds with three decimals, "1.234 s", for messages and summaries.
std::string formatSeconds(Micros duration);

// The time now in UTC, to the second: "2026-01-02T03:04:05Z".
std::string utcTimestamp();

} // namespace wsload
