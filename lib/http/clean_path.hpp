// Lexical path cleaning, the same for every caller: no file system, no decoding.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The shortest equivalent of a slash-separated path: runs of slashes become one, "."
// elements go, ".." goes with the element before it (at the root it simply goes), and a
// trailing slash goes. "" becomes "."; a rooted path stays rooted ("/" for the root).
std::string cleanPath(std::string_view path);

// The router's form: "" becomes "/", a missing leading slash is added, the path is
// cleaned, and a trailing slash of the input is put back unless the result is "/".
std::string cleanRoutePath(std::string_view path);

} // namespace http
