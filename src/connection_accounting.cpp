#include "connection_accounting.hpp"

#include <charconv>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/intrusive/list.hpp>

#include "log/logger.hpp"
#include "websocket/connection.hpp"
#include "websocket/connection_task.hpp"
#include "websocket/upgrade.hpp"

namespace wstally {
namespace {

namespace asio = boost::asio;
using websocket::WebSocketConnection;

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

} // namespace

LoadConnectionCount::LoadConnectionCount()
{
    changeConnectionCount(+1);
}

LoadConnectionCount::~LoadConnectionCount()
{
    changeConnectionCount(-1);
}

std::int64_t copyConnectionCount()
{
    std::lock_guard lock(connectionCountMutex);
    return connectionCount;
}

namespace {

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

// Membership of one "/ws-count" connection, for the life of its read loop. It is the set's
// member itself (its node in the set's list), so a connection is told apart by identity
// and joining the set costs no allocation.
class Subscription {
public:
    explicit Subscription(WebSocketConnection& connection);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    WebSocketConnection& connection;
    boost::intrusive::list_member_hook<> hook;
};

// The subscribers of "/ws-count". Members are referenced, not owned: a handler removes its
// connection before it closes and releases it, so a pass never meets a released connection.
// They are kept in the order they joined, so that a pass writes to sockets in the order the
// kernel made them: in a hash order, the kernel's work for each write touched memory all
// over and a pass over 10,000 took a fifth longer. countSubscribersMutex guards every
// insertion, removal and walk; a task holding both locks takes it before
// connectionCountMutex. Writes made under it never wait for the network
// (WebSocketConnection::sendText), so holding it across them is brief.
class CountSubscribers {
public:
    // Inserts `member` and sends it the current count inside the same hold, so that message
    // is its first and no pass can write to it at the same time.
    void subscribe(Subscription& member)
    {
        std::lock_guard lock(countSubscribersMutex_);
        members_.push_back(member);
        (void)member.connection.sendText(CountMessage::current().payload()); // a failure shows at the next pass
    }

    // Nothing when a pass has dropped it already.
    void unsubscribe(Subscription& member)
    {
        std::lock_guard lock(countSubscribersMutex_);
        if (member.hook.is_linked())
            members_.erase(members_.iterator_to(member));
    }

    // One broadcaster pass: the same message to every member; a member whose write fails is
    // closed and dropped at once, and the pass goes on.
    void broadcast()
    {
        std::lock_guard lock(countSubscribersMutex_);
        const CountMessage message = CountMessage::current();
        for (auto it = members_.begin(); it != members_.end();) {
            if (it->connection.sendText(message.payload())) {
                it->connection.close();
                it = members_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    using Members = boost::intrusive::list<
        Subscription, boost::intrusive::member_hook<Subscription, boost::intrusive::list_member_hook<>, &Subscription::hook>,
        boost::intrusive::constant_time_size<false>>;

    std::mutex countSubscribersMutex_;
    Members members_;
};

CountSubscribers countSubscribers;

Subscription::Subscription(WebSocketConnection& connection) : connection(connection)
{
    countSubscribers.subscribe(*this);
}

Subscription::~Subscription()
{
    countSubscribers.unsubscribe(*this);
}

// "/ws": counted from the upgrade until the first read failure; every message is dropped.
// The connection's life after the upgrade runs in a ConnectionTask whose frame holds the
// connection itself: nothing of the HTTP exchange stays beneath it, and an idle connection
// is that one allocation.
websocket::ConnectionTask holdLoadConnection(websocket::Upgraded socket)
{
    WebSocketConnection connection(socket);
    LoadConnectionCount counted;
    for (;;) { // GCC 12 mishandles co_await in a loop condition
        auto message = co_await connection.nextMessage();
        if (message.failure)
            break;
    }
    // Uncounted first; the socket closes as the frame goes, right after.
}

// "/ws-count": one count message now, then one per broadcaster pass. Monitors send nothing
// we use; reading only tells us when they have gone.
websocket::ConnectionTask holdCountSubscriber(websocket::Upgraded socket)
{
    WebSocketConnection connection(socket);
    Subscription subscription(connection);
    for (;;) {
        auto message = co_await connection.nextMessage();
        if (message.failure)
            break;
    }
    // Out of the set first; the socket closes as the frame goes, right after.
}

// The upgrade, then the connection's own task; a refused upgrade is logged with
// `failurePrefix` and the exchange has answered it already.
http::Task<void> upgradeThenHold(const http::Request& request, http::Exchange& exchange, std::string_view failurePrefix,
                                 websocket::ConnectionTask (*hold)(websocket::Upgraded))
{
    auto upgraded = co_await websocket::upgrade(request, exchange, upgradeSettings);
    if (!upgraded) {
        logging::line(failurePrefix, upgraded.error().message());
        co_return;
    }
    hold(std::move(*upgraded));
}

} // namespace

http::Task<void> handleWebSocket(const http::Request& request, http::Exchange& exchange)
{
    return upgradeThenHold(request, exchange, "Upgrade error: ", holdLoadConnection);
}

http::Task<void> handleCountWebSocket(const http::Request& request, http::Exchange& exchange)
{
    return upgradeThenHold(request, exchange, "Upgrade count error: ", holdCountSubscriber);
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

} // namespace wstally
