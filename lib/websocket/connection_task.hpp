// The coroutine type of an upgraded connection's life: it starts at once, runs on its own
// (nobody awaits it) and frees its frame when it ends. Unlike a spawned awaitable it needs
// no entry frame and no executor state, so an idle connection keeps one small frame.
#pragma once

#include <coroutine>
#include <exception>

#include "websocket/connection.hpp"

namespace websocket {

// The coroutine's first parameter is the Upgraded socket it owns, taken by value; its body
// builds the WebSocketConnection on it, so both live in the one frame.
struct ConnectionTask {
    struct promise_type {
        template <typename... Rest>
        explicit promise_type(Upgraded& socket, const Rest&...) noexcept : socket_(&socket)
        {
        }

        ConnectionTask get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}

        // A bug, never a peer's doing: this connection ends and no other. The body's locals
        // (the connection among them) are gone by now; the frame, and with it the socket (a
        // parameter), goes right after this.
        void unhandled_exception() noexcept
        {
            try {
                throw;
            } catch (const std::exception& error) {
                logConnectionException(socket_->fd(), error.what());
            } catch (...) {
                logConnectionException(socket_->fd(), "unknown exception");
            }
        }

        Upgraded* socket_;
    };
};

} // namespace websocket
