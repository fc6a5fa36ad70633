// "wstally-load watch": each server's count from its /ws-count and their sum, once a second.
#pragma once

#include "command_line.hpp"

namespace wsload {

// Prints "127.0.0.1:8080=5 127.0.0.1:8081=7 total=12" lines on standard output until the
// duration ends or a signal comes: 0. A server that cannot be subscribed to at the start: 1.
int runWatch(const WatchOptions& options);

} // namespace wsload
