// The server's start-up: options, routes, the broadcaster, the listener, and the exits.
#pragma once

#include <cstddef>

#include "http/router.hpp"

namespace wstally {

// Registers "/ws", "/ws-count" and "/" (the monitor page), in that order.
void registerRoutes(http::Router& routeTable);

// Extra routes, registered after the three: a test server's way to add routes that inject
// faults. The server itself has none.
using ExtraRoutes = void (*)(http::Router&);

// How a test server differs from the server, which uses none of it: extra routes, a number of
// event loops (0: the server's own choice, the build's WSTALLY_EVENT_LOOPS, else one per two
// cores), a budget for long request heads (0: http::defaultHeadBudget()).
struct ServerVariant {
    ExtraRoutes extraRoutes = nullptr;
    unsigned eventLoops = 0;
    std::size_t headBudget = 0;
};

// Reads the command line, then serves until the listener fails. Returns the exit status of
// a help request (0) or a command-line error (2); otherwise ends the process with status 1.
int runServer(int argc, char** argv, const ServerVariant& variant = {});

} // namespace wstally
