// The --json summary (or a --json-lines line) read back for checks: fields by dotted path.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace tooltest {

// The JSON object in `text`; a null value (and a test failure) when it is not one.
boost::json::value parseJson(const std::string& text);

// The value at "close.echo" and the like; nullptr when absent.
const boost::json::value* jsonAt(const boost::json::value& root, const std::string& path);

// A number at `path`; nullopt when absent or not a number (null included).
std::optional<double> jsonNumberAt(const boost::json::value& root, const std::string& path);

} // namespace tooltest
