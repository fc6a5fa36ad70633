// The server with more routes that inject faults, for the containment tests: "/fault/http"
// throws in its handler; "/fault/ws" upgrades, counts itself like a "/ws" connection and
// throws when its first message arrives; "/fault/ws-alloc" does the same but fails the first
// allocation each read makes as it starts; "/fault/readiness-wait" makes the next attempt to
// arm a readiness set's wait fail, "/fault/readiness-wait-always" every attempt. Everything
// else is the server itself.
#include <atomic>
#include <coroutine>
#include <stdexcept>

#include "connection_accounting.hpp"
#include "faults/failing_allocation.hpp"
#include "http/readiness_set.hpp"
#include "server_main.hpp"
#include "websocket/connection_task.hpp"
#include "websocket/upgrade.hpp"

namespace {

using websocket::WebSocketConnection;

http::Task<void> throwInHandler(const http::Request&, http::Exchange&)
{
    throw std::runtime_error("injected fault in a handler");
    co_return;
}

websocket::ConnectionTask throwOnFirstMessage(websocket::Upgraded socket)
{
    websocket::WebSocketConnection connection(socket);
    wstally::LoadConnectionCount counted;
    auto message = co_await connection.nextMessage();
    if (!message.failure)
        throw std::runtime_error("injected fault in a connection");
}

// nextMessage() whose start (taking in the bytes already at hand, before it suspends) finds
// no memory for its first allocation.
class ReadStartingWithoutMemory {
public:
    explicit ReadStartingWithoutMemory(WebSocketConnection& connection) : read_(connection.nextMessage()) {}

    bool await_ready() const noexcept { return read_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> coroutine) noexcept
    {
        faults::FailingFirstAllocation failing;
        return read_.await_suspend(coroutine);
    }
    WebSocketConnection::ReadResult await_resume() const noexcept { return read_.await_resume(); }

private:
    WebSocketConnection::MessageAwaiter read_;
};

websocket::ConnectionTask readStartingWithoutMemory(websocket::Upgraded socket)
{
    WebSocketConnection connection(socket);
    wstally::LoadConnectionCount counted;
    while (!(co_await ReadStartingWithoutMemory(connection)).failure) {
    }
}

bool anyOrigin(const http::Request&)
{
    return true;
}

template <websocket::ConnectionTask (*serve)(websocket::Upgraded)>
http::Task<void> upgradeThen(const http::Request& request, http::Exchange& exchange)
{
    auto upgraded = co_await websocket::upgrade(request, exchange, {anyOrigin});
    if (upgraded)
        serve(std::move(*upgraded));
}

// How many of the next attempts to arm a readiness set's wait fail.
std::atomic<int> failingReadinessWaits{0};

void failReadinessWaitWhenAsked()
{
    int left = failingReadinessWaits.load();
    while (left > 0 && !failingReadinessWaits.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0)
        throw std::runtime_error("injected fault in a readiness set's wait");
}

template <int failures>
http::Task<void> armReadinessWaitFault(const http::Request&, http::Exchange& exchange)
{
    failingReadinessWaits = failures;
    co_await exchange.respond(204, "");
}

void addFaultRoutes(http::Router& routeTable)
{
    routeTable.handle("/fault/http", throwInHandler);
    routeTable.handle("/fault/ws", upgradeThen<throwOnFirstMessage>);
    routeTable.handle("/fault/ws-alloc", upgradeThen<readStartingWithoutMemory>);
    routeTable.handle("/fault/readiness-wait", armReadinessWaitFault<1>);
    routeTable.handle("/fault/readiness-wait-always", armReadinessWaitFault<1000>);
}

} // namespace

int main(int argc, char** argv)
{
    http::ReadinessSet::waitFaultForTests = failReadinessWaitWhenAsked;
    return wstally::runServer(argc, argv, {addFaultRoutes});
}
