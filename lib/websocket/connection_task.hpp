// The coroutine type of an upgraded connection's life: it starts at once, runs on its own
// (nobody awaits it) and frees its frame when it ends. Unlike a spawned awaitable it needs
// no entry frame and no executor state, so an idle connection keeps one small frame.
#pragma once

#include <coroutine>
#include <exception>

namespace websocket {

struct ConnectionTask {
    struct promise_type {
        ConnectionTask get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // A bug, not a peer's doing: stop the process loudly rather than lose a connection.
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

} // namespace websocket
