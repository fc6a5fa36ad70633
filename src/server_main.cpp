#include "server_main.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "connection_accounting.hpp"
#include "embedded/indexHtml.hpp"
#include "flags/flag_set.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "static/file_handler.hpp"
#include "static/file_set.hpp"

namespace wstally {
namespace {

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

// One event loop per two cores, unless the build fixes the number (WSTALLY_EVENT_LOOPS).
// Each connection's kernel work (and, on a machine that also runs the load, the client's)
// needs a core as much as the loops do; on two cores one loop spent a sixth less CPU per
// connection than two, with the hand-over between loops gone.
unsigned eventLoopCount()
{
#ifdef WSTALLY_EVENT_LOOPS
    return WSTALLY_EVENT_LOOPS;
#else
    return std::max(1u, std::thread::hardware_concurrency() / 2);
#endif
}

// The monitor page, compiled in: nothing is read from disk at run time.
const staticfiles::FileSet staticFiles{embedded::indexHtml};

} // namespace

void registerRoutes(http::Router& routeTable)
{
    routeTable.handle("/ws", handleWebSocket);
    routeTable.handle("/ws-count", handleCountWebSocket);
    routeTable.handle("/", staticfiles::staticFileHandler(staticFiles));
}

int runServer(int argc, char** argv, const ServerVariant& variant)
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
    registerRoutes(routeTable);
    if (variant.extraRoutes != nullptr)
        variant.extraRoutes(routeTable);

    http::Server server(std::move(routeTable), variant.eventLoops != 0 ? variant.eventLoops : eventLoopCount(),
                        variant.headBudget != 0 ? variant.headBudget : http::defaultHeadBudget());
    boost::asio::co_spawn(server.executor(), broadcastConnectionCount(), http::terminateOnException);

    const std::string listenAddress = host + ":" + std::to_string(port);
    logging::line("Server started on ", listenAddress);
    http::NetError failure = server.listenAndServe(listenAddress);
    logging::fatal("ListenAndServe: " + failure.message());
}

} // namespace wstally
