// wstally: holds WebSocket connections on "/ws", counts them, and tells the count to
// monitors on "/ws-count" and to the page at "/". Start-up, options, routes and handlers.
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "embedded/indexHtml.hpp"
#include "flags/flag_set.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "static/file_handler.hpp"
#include "static/file_set.hpp"
#include "websocket/connection.hpp"
#include "websocket/connection_task.hpp"
#include "websocket/upgrade.hpp"

namespace {

namespace asio = boost::asio;
using websocket::WebSocketConnection;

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

bool allowAnyOrigin(const http::Request&)
{
    return true;
}

const websocket::UpgradeSettings upgradeSettings{allowAnyOrigin};

// The number of live "/ws" connections. Each hold of the lock covers one change or one copy;
// it is never held across network input or output.
std::mutex connectionCountMutex;
std::int64_t connectionCount = 0;

void changeConnectionCount(std::int64_t delta)
{
    std::lock_guard lock(connectionCountMutex);
    connectionCount += delta;
}

// `{"count":N}` and a line feed: the only message the server sends. Built once from one
// copy of the count, then written as the same bytes to any number of subscribers.
class CountMessage {
public:
    explicit CountMessage(std::int64_t count)
    {
        constexpr std::string_view prefix = "{\"count\":";
        char* out = std::copy(prefix.begin(), prefix.end(), bytes_);
        out = std::to_chars(out, bytes_ + sizeof bytes_, count).ptr;
        *out++ = '}';
        *out++ = '\n';
        size_ = static_cast<std::size_t>(out - bytes_);
    }

    // Copies the count under its lock; the caller may already hold countSubscribersMutex.
    static CountMessage current()
    {
        std::lock_guard lock(connectionCountMutex);
        return CountMessage(connectionCount);
    }

    std::string_view payload() const { return {bytes_, size_}; }

private:
    char bytes_[32];
    std::size_t size_;
};

// The subscribers of "/ws-count", told apart by identity. Members are referenced, not owned:
// a handler removes its connection before it closes and releases it, so a pass never meets
// a released connection. countSubscribersMutex guards every insertion, removal and walk; a
// task holding both locks takes it before connectionCountMutex. Writes made under it never
// wait for the network (WebSocketConnection::sendText), so holding it across them is brief.
class CountSubscribers {
public:
    // Inserts `connection` and sends it the current count inside the same hold, so that
    // message is its first and no pass can write to it at the same time.
    void subscribe(WebSocketConnection& connection)
    {
        std::lock_guard lock(countSubscribersMutex_);
        members_.insert(&connection);
        (void)connection.sendText(CountMessage::current().payload()); // a failure shows at the next pass
    }

    void unsubscribe(WebSocketConnection& connection)
    {
        std::lock_guard lock(countSubscribersMutex_);
        members_.erase(&connection);
    }

    // One broadcaster pass: the same message to every member; a member whose write fails is
    // closed and dropped at once, and the pass goes on.
    void broadcast()
    {
        std::lock_guard lock(countSubscribersMutex_);
        const CountMessage message = CountMessage::current();
        for (auto it = members_.begin(); it != members_.end();) {
            if ((*it)->sendText(message.payload())) {
                (*it)->close();
                it = members_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::mutex countSubscribersMutex_;
    std::unordered_set<WebSocketConnection*> members_;
};

CountSubscribers countSubscribers;

// The monitor page, compiled in: nothing is read from disk at run time.
const staticfiles::FileSet staticFiles{embedded::indexHtml};

// Membership for the life of a "/ws-count" connection's read loop.
class Subscription {
public:
    explicit Subscription(WebSocketConnection& connection) : connection_(connection)
    {
        countSubscribers.subscribe(connection_);
    }
    ~Subscription() { countSubscribers.unsubscribe(connection_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    WebSocketConnection& connection_;
};

// "/ws": counted from the upgrade until the first read failure; every message is dropped.
// The connection's life after the upgrade runs in a ConnectionTask: nothing of the HTTP
// exchange stays beneath it, and an idle connection keeps one small frame.
websocket::ConnectionTask holdLoadConnection(std::unique_ptr<WebSocketConnection> connection)
{
    changeConnectionCount(+1);
    for (;;) { // GCC 12 mishandles co_await in a loop condition
        auto message = co_await connection->nextMessage();
        if (message.failure)
            break;
    }
    changeConnectionCount(-1);
    connection->close();
}

http::Task<void> handleWebSocket(const http::Request& request, http::Exchange& exchange)
{
    auto upgraded = co_await websocket::upgrade(request, exchange, upgradeSettings);
    if (!upgraded) {
        logging::line("Upgrade error: ", upgraded.error().message());
        co_return;
    }
    holdLoadConnection(std::move(*upgraded));
}

// "/ws-count": one count message now, then one per broadcaster pass. Monitors send nothing
// we use; reading only tells us when they have gone.
websocket::ConnectionTask holdCountSubscriber(std::unique_ptr<WebSocketConnection> connection)
{
    {
        Subscription subscription(*connection);
        for (;;) {
            auto message = co_await connection->nextMessage();
            if (message.failure)
                break;
        }
    } // leaves the set before the connection is closed and released
    connection->close();
}

http::Task<void> handleCountWebSocket(const http::Request& request, http::Exchange& exchange)
{
    auto upgraded = co_await websocket::upgrade(request, exchange, upgradeSettings);
    if (!upgraded) {
        logging::line("Upgrade count error: ", upgraded.error().message());
        co_return;
    }
    holdCountSubscriber(std::move(*upgraded));
}

// Once a second, forever: one pass over the subscribers. The sleep is not shortened by the
// pass's own duration.
http::Task<void> broadcastConnectionCount()
{
    http::Timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait();
        countSubscribers.broadcast();
    }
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
    routeTable.handle("/ws", handleWebSocket);
    routeTable.handle("/ws-count", handleCountWebSocket);
    routeTable.handle("/", staticfiles::staticFileHandler(staticFiles));

    http::Server server(std::move(routeTable), std::max(1u, std::thread::hardware_concurrency()));
    asio::co_spawn(server.executor(), broadcastConnectionCount(), http::rethrowException);

    const std::string listenAddress = host + ":" + std::to_string(port);
    logging::line("Server started on ", listenAddress);
    http::NetError failure = server.listenAndServe(listenAddress);
    logging::fatal("ListenAndServe: " + failure.message());
}
