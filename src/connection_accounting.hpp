// The two WebSocket endpoints and what they share: the live count of "/ws" connections,
// the subscribers of "/ws-count", the count message, and the broadcaster that sends it.
#pragma once

#include <cstdint>

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/types.hpp"

namespace wstally {

// "/ws": counted from the upgrade until the first read failure; every message is dropped.
http::Task<void> handleWebSocket(const http::Request& request, http::Exchange& exchange);

// "/ws-count": one count message now, then one per broadcaster pass.
http::Task<void> handleCountWebSocket(const http::Request& request, http::Exchange& exchange);

// Once a second, forever: one pass over the subscribers. Never returns.
http::Task<void> broadcastConnectionCount();

// Holds one "/ws" connection in the count for as long as it lives, however its holder ends
// (an exception that escapes a connection's coroutine included).
class LoadConnectionCount {
public:
    LoadConnectionCount();
    ~LoadConnectionCount();
    LoadConnectionCount(const LoadConnectionCount&) = delete;
    LoadConnectionCount& operator=(const LoadConnectionCount&) = delete;
};

// A copy of the count, taken under its lock.
std::int64_t copyConnectionCount();

} // namespace wstally
