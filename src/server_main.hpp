// The server's start-up: options, routes, the broadcaster, the listener, and the exits.
#pragma once

#include "http/router.hpp"

namespace wstally {

// Registers "/ws", "/ws-count" and "/" (the monitor page), in that order.
void registerRoutes(http::Router& routeTable);

// Extra routes, registered after the three: a test server's way to add routes that inject
// faults. The server itself has none.
using ExtraRoutes = void (*)(http::Router&);

// Reads the command line, then serves until the listener fails. Returns the exit status of
// a help request (0) or a command-line error (2); otherwise ends the process with status 1.
// `eventLoops` 0 is the server's own choice (the build's WSTALLY_EVENT_LOOPS, else one per two
// cores); test servers ask for more, so that a 2-core machine runs the cross-loop paths too.
int runServer(int argc, char** argv, ExtraRoutes extraRoutes = nullptr, unsigned eventLoops = 0);

} // namespace wstally
