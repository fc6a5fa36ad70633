// The whole serving path for what one client sends: the header read and parser, the
// router, the server's own routes and handlers (the upgrades and the connections after
// them included), and the response bytes, over a stream socket pair in one event loop.
// An exception anywhere is a finding: the connection's coroutine is spawned with a handler
// that rethrows, and the log, where an upgraded connection reports one, is read after every
// input.
//
// Input: the bytes a client sends, from the first request line on; the client then shuts
// its sending side and reads everything until the server ends the connection.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "connection_accounting.hpp"
#include "fuzz/fuzz_check.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "server_main.hpp"

namespace {

namespace asio = boost::asio;

const http::Router& routeTable()
{
    static const http::Router router = [] {
        http::Router table;
        wstally::registerRoutes(table);
        return table;
    }();
    return router;
}

// The server's budget for long heads, as in the server.
http::HeadBudget& headBudget()
{
    static http::HeadBudget budget(http::defaultHeadBudget());
    return budget;
}

http::Task<void> sendAll(http::Socket& client, std::string_view bytes)
{
    co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()));
    boost::system::error_code ignored;
    client.shutdown(http::Socket::shutdown_send, ignored);
}

http::Task<void> receiveAll(http::Socket& client, std::string& received)
{
    char chunk[65536];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk));
        received.append(chunk, n);
        if (ec)
            co_return;
    }
}

void rethrow(std::exception_ptr exception)
{
    if (exception)
        std::rethrow_exception(exception);
}

// Standard error goes to a memory file while an input runs, so that a line the server logs
// can be checked; libFuzzer has it back in between.
class LogCapture {
public:
    LogCapture() : file_(::memfd_create("serve-fuzz-log", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {}

    void start()
    {
        ::ftruncate(file_, 0);
        ::lseek(file_, 0, SEEK_SET);
        ::dup2(file_, STDERR_FILENO);
    }

    std::string stop()
    {
        ::dup2(saved_, STDERR_FILENO);
        std::string text(static_cast<std::size_t>(::lseek(file_, 0, SEEK_END)), '\0');
        ::pread(file_, text.data(), text.size(), 0);
        return text;
    }

private:
    int file_;
    int saved_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static LogCapture capture;
    const std::string_view sent(reinterpret_cast<const char*>(data), size);

    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
    asio::io_context loop{1};
    http::Socket server(loop.get_executor());
    http::Socket client(loop.get_executor());
    server.assign(asio::ip::tcp::v4(), ends[0]);
    client.assign(asio::ip::tcp::v4(), ends[1]);

    std::string received;
    capture.start();
    asio::co_spawn(loop, http::serveConnection(http::ConnectionSocket(std::move(server)), routeTable(), headBudget()),
                   rethrow);
    asio::co_spawn(loop, sendAll(client, sent), rethrow);
    asio::co_spawn(loop, receiveAll(client, received), rethrow);
    loop.run();
    const std::string log = capture.stop();

    FUZZ_CHECK(log.find("exception") == std::string::npos);
    // Every connection has ended with the client's, so every "/ws" connection left the count.
    FUZZ_CHECK(wstally::copyConnectionCount() == 0);
    // Every request's claim on the budget went back with it.
    FUZZ_CHECK(headBudget().left() == headBudget().capacity());
    // The server speaks first only in HTTP: whatever it sent begins with a status line.
    FUZZ_CHECK(received.empty() || received.starts_with("HTTP/1.1 "));
    const std::size_t headEnd = received.find("\r\n\r\n");
    FUZZ_CHECK(received.empty() || headEnd != std::string::npos);
    return 0;
}
