// %q quoting: the text in double quotes, with a backslash before an inner double quote or
// backslash, and backslash escapes for control, non-printing and invalid UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace flags {

std::string quote(std::string_view text);

} // namespace flags
