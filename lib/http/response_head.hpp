// The bytes of a response head: status line, the handler's headers in the order set, then
// the layer's own "Date" and "Content-Length". Pure; no I/O.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "http/response_headers.hpp"

namespace http {

// False for 1xx, 204 and 304: those responses never carry a body or "Content-Length".
bool statusAllowsBody(unsigned status);

// "Sun, 06 Nov 1994 08:49:37 GMT" for `when`.
std::string formatHttpDate(std::time_t when);

// `contentLength` is set only when the status allows a body and the handler set none.
std::string formatResponseHead(unsigned status, const ResponseHeaders& headers,
                               std::optional<std::size_t> contentLength, std::time_t now);

} // namespace http
