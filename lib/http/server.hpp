// The HTTP/1.1 server: one event loop per core, the listener on the first, each accepted
// connection handed to the next loop in turn and served there by a coroutine of its own
// for its whole life. No time limits of any kind and no cap on connections.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "http/connection_socket.hpp"
#include "http/head_budget.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/types.hpp"

namespace http {

class Server {
public:
    // `loops` event loops, each run by one thread (the caller's thread runs the first);
    // `headBudget` bytes for what long request heads hold beyond their allowance (see
    // head_budget.hpp), shared by every connection.
    Server(Router router, unsigned loops, std::size_t headBudget = defaultHeadBudget());
    ~Server();

    // The first loop's executor, for background tasks started before serving.
    Executor executor();

    // Opens the listener on `address` and serves until accepting fails for good. Returns
    // only with that failure (or the listen failure); it never returns success.
    NetError listenAndServe(std::string_view address);

private:
    Task<boost::system::error_code> acceptLoop(Acceptor& acceptor);
    // Serves the accepted descriptor `fd`, from `peer`, on `loop`.
    void startConnection(asio::io_context& loop, int fd, const asio::ip::tcp::endpoint& peer);

    Router router_;
    HeadBudget heads_;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
};

// Serves one accepted connection: requests one after another until the peer closes, an
// error, a "Connection: close", or a hand-over; a long head draws on `heads`. Public for
// tests that serve a socket pair.
Task<void> serveConnection(ConnectionSocket socket, const Router& router, HeadBudget& heads);

// Starts serveConnection() on the socket's loop. An exception that escapes it (a bug, never
// a peer's doing) ends that connection only: the frames unwind, the socket closes, and one
// line "http: exception serving <peer>: <what>" is logged.
void spawnConnection(ConnectionSocket socket, const Router& router, HeadBudget& heads,
                     const asio::ip::tcp::endpoint& peer);

// For process-wide tasks (the accept loop, the broadcaster): an exception that ends one is
// a bug that stops the process loudly, with its text on standard error.
void terminateOnException(std::exception_ptr exception) noexcept;

// Runs `loop` until it stops or runs out of work. An exception thrown by a completion handler
// outside any connection's coroutine is logged and the loop goes on: Asio unwinds only the
// handler that threw, and that connection's frames with it.
void runLoop(asio::io_context& loop);

} // namespace http
