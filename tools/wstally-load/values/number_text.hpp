// Numbers as the summary, the progress line, the thresholds and the report show them:
// counts with thousands separators, a unit after a space ("1,234/s", "0.155 s", as
// latencies read "52.6 ms").
#pragma once

#include <cstdint>
#include <string>

namespace wsload {

// "1,234,567"; a double is rounded to the nearest whole number first.
std::string countText(std::uint64_t count);
std::string countText(double count);

// "11,030/s".
std::string rateText(double perSecond);

// "0.155 s" with `decimals` after the point.
std::string secondsText(double seconds, int decimals = 3);

// "99.8%": one decimal from 10% up (and for 0), three significant digits below.
std::string percentText(double percent);

} // namespace wsload
