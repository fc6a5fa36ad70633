// Integer syntax of integer options: optional sign, 0x/0o/0b prefixes, a leading 0 for
// octal, single underscores between digits, the signed 64-bit range.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include <boost/system/result.hpp>

namespace flags {

enum class IntError { parse = 1, range };

const boost::system::error_category& intErrorCategory();
// message(): "parse error" or "value out of range".
boost::system::error_code make_error_code(IntError error);

boost::system::result<std::int64_t> parseInt(std::string_view text);

} // namespace flags

template <>
struct boost::system::is_error_code_enum<flags::IntError> : std::true_type {};
