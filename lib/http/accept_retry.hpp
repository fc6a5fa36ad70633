// Which accept failures are worth retrying, and after how long: 5ms after the first in a
// row, doubling, at most one second. Pure; the accept loop does the waiting.
#pragma once

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

namespace http {

// Out of descriptors or memory, interrupted, would block, timed out, or a connection that
// its peer ended before we took it: the listener itself is fine.
bool isTransientAcceptError(const boost::system::error_code& ec);

// The delay after one more failure in a row; `previous` is zero after a success.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

} // namespace http
