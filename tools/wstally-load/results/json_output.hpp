// JSON text from Boost.JSON values, for the summary, the timeline records and watch's
// lines: compact, members in the order they were added, and numbers as people read them
// (never with an exponent, as Boost.JSON writes doubles).
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wsload {

// `value` rounded to `decimals` digits after the point (as printf's "%.*f" rounds), or null
// for nullopt and for a value that is not finite.
boost::json::value fixedNumber(std::optional<double> value, int decimals);

// A decimal number given as text ("0.087", as latencyJson writes one) as a JSON number;
// null for "null" or anything that is not a whole decimal number.
boost::json::value numberFromText(std::string_view text);

// Compact JSON text. A double is written in the shortest decimal form that reads back to
// it, without an exponent: what fixedNumber() rounded to 1.250 is written "1.25", 3.0 "3".
std::string jsonText(const boost::json::value& value);

} // namespace wsload
