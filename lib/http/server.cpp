#include "http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "http/accept_retry.hpp"
#include "http/readiness_set.hpp"
#include "log/logger.hpp"

namespace http {

namespace {

std::string describeException(std::exception_ptr exception)
{
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

void terminateOnException(std::exception_ptr exception) noexcept
{
    if (exception)
        std::rethrow_exception(exception); // out of a noexcept function: std::terminate, with the text
}

void spawnConnection(ConnectionSocket socket, const Router& router, HeadBudget& heads,
                     const asio::ip::tcp::endpoint& peer)
{
    const Executor executor = socket.executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), router, heads), [peer](std::exception_ptr exception) {
        if (exception)
            logging::line("http: exception serving ", describeEndpoint(peer), ": ", describeException(exception));
    });
}

void runLoop(asio::io_context& loop)
{
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
            logging::line("http: exception in event loop: ", describeException(std::current_exception()));
        }
    }
}

Server::Server(Router router, unsigned loops, std::size_t headBudget) : router_(std::move(router)), heads_(headBudget)
{
    loops = std::max(loops, 1u);
    for (unsigned i = 0; i < loops; ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        // Make each loop's reactor (its epoll, eventfd and timerfd descriptors) and readiness
        // set now: made lazily, they would be made with the first connection, perhaps just
        // when accepting has used up every descriptor, and fail there.
        Timer warmUp(loops_.back()->get_executor());
        readinessSetOf(loops_.back()->get_executor());
    }
}

Server::~Server() = default;

Executor Server::executor()
{
    return loops_.front()->get_executor();
}

void Server::startConnection(asio::io_context& loop, int fd, const asio::ip::tcp::endpoint& peer)
{
    // Runs on `loop`'s own thread, so the connection's socket, frames and buffers are all
    // made where they will live.
    asio::post(loop, [this, &loop, fd, peer] {
        spawnConnection(ConnectionSocket(fd, loop.get_executor(), peer.protocol()), router_, heads_, peer);
    });
}

Task<boost::system::error_code> Server::acceptLoop(Acceptor& acceptor)
{
    Timer retryTimer(acceptor.get_executor());
    const std::string listening = describeEndpoint(acceptor.local_endpoint());
    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    // The reactor reports readiness by edges: wait for one only once the queue is known to
    // be empty. After a full batch or a retry delay, connections may still be queued and
    // no new edge would come for them.
    bool queueEmpty = false;
    boost::system::error_code modeError;
    acceptor.non_blocking(true, modeError); // accept4 below must never block the loop
    if (modeError)
        co_return modeError;
    for (;;) {
        if (queueEmpty) {
            auto [waitError] = co_await acceptor.async_wait(Acceptor::wait_read);
            if (waitError)
                co_return waitError;
        } else {
            // Let this loop's own connections have their turn between batches.
            co_await asio::post(acceptor.get_executor(), asio::as_tuple(asio::deferred));
        }
        queueEmpty = false;
        // Take what is queued, a bounded batch at a time, and deal the connections out to
        // the loops in turn.
        for (int batch = 0; batch < 64; ++batch) {
            asio::ip::tcp::endpoint peer;
            socklen_t peerSize = static_cast<socklen_t>(peer.capacity());
            int fd = ::accept4(acceptor.native_handle(), peer.data(), &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                delay = std::chrono::milliseconds::zero();
                peer.resize(peerSize);
                startConnection(*loops_[next], fd, peer);
                next = (next + 1) % loops_.size();
                continue;
            }
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                queueEmpty = true;
                break;
            }
            if (error == ECONNABORTED) // gone before we took it; nothing to report
                continue;
            boost::system::error_code ec(error, boost::system::system_category());
            if (!isTransientAcceptError(ec))
                co_return ec;
            delay = nextAcceptDelay(delay);
            logging::line("http: Accept error: accept tcp ", listening, ": accept4: ", ec.message(),
                          "; retrying in ", formatDelay(delay));
            retryTimer.expires_after(delay);
            co_await retryTimer.async_wait();
            break;
        }
    }
}

NetError Server::listenAndServe(std::string_view address)
{
    auto acceptor = listenTcp(*loops_.front(), address);
    if (!acceptor)
        return acceptor.error();

    std::vector<std::jthread> threads;
    std::vector<asio::executor_work_guard<Executor>> guards;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        guards.push_back(asio::make_work_guard(loops_[i]->get_executor()));
        threads.emplace_back([loop = loops_[i].get()] { runLoop(*loop); });
    }

    std::optional<boost::system::error_code> failure;
    asio::co_spawn(executor(), acceptLoop(*acceptor),
                   [&](std::exception_ptr exception, boost::system::error_code ec) {
                       terminateOnException(exception);
                       failure = ec;
                       loops_.front()->stop();
                   });
    runLoop(*loops_.front());
    // The caller ends the process; the other loops' threads are detached with it.
    for (auto& thread : threads)
        thread.detach();
    return NetError{"accept tcp " + describeEndpoint(acceptor->local_endpoint()) + ": accept4: " +
                    (failure ? failure->message() : std::string("stopped"))};
}

} // namespace http
