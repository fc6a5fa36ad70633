// wstally: holds WebSocket connections on "/ws", counts them, and tells the count to
// monitors on "/ws-count" and to the page at "/". Start-up, options, routes and handlers.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "flags/flag_set.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

namespace {

namespace asio = boost::asio;

// Users hold as many connections as the machine allows; the soft limit on open files is
// the first wall they would hit, so take all the hard limit grants.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

http::Task<void> replyNotYetServed(const http::Request&, http::Exchange& exchange)
{
    co_await exchange.replyError(404, "404 page not found");
}

http::Task<void> broadcastConnectionCount()
{
    co_return;
}

} // namespace

int main(int argc, char** argv)
{
    raiseOpenFileLimit();
    flags::FlagSet commandLine(argc > 0 ? argv[0] : "wstally");
    const std::string& host = commandLine.defineString("host", "0.0.0.0", "IP address to bind");
    const std::int64_t& port = commandLine.defineInt("port", 8080, "Port to listen on");

    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    flags::ParseResult parsed = commandLine.parse(args);
    if (parsed.outcome != flags::ParseOutcome::done) {
        std::string text;
        if (parsed.outcome == flags::ParseOutcome::error)
            text = parsed.message + "\n";
        text += commandLine.usage();
        std::fputs(text.c_str(), stderr);
        return parsed.outcome == flags::ParseOutcome::help ? 0 : 2;
    }

    http::Router routeTable;
    routeTable.handle("/ws", replyNotYetServed);
    routeTable.handle("/ws-count", replyNotYetServed);
    routeTable.handle("/", replyNotYetServed);

    http::Server server(std::move(routeTable), std::max(1u, std::thread::hardware_concurrency()));
    asio::co_spawn(server.executor(), broadcastConnectionCount(), http::rethrowException);

    const std::string listenAddress = host + ":" + std::to_string(port);
    logging::line("Server started on ", listenAddress);
    http::NetError failure = server.listenAndServe(listenAddress);
    logging::fatal("ListenAndServe: " + failure.message());
}
