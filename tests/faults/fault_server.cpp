// The server with two more routes that throw, for the containment test: "/fault/http"
// throws in its handler, "/fault/ws" upgrades, counts itself like a "/ws" connection and
// throws when its first message arrives. Everything else is the server itself.
#include <stdexcept>

#include "connection_accounting.hpp"
#include "server_main.hpp"
#include "websocket/connection_task.hpp"
#include "websocket/upgrade.hpp"

namespace {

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

bool anyOrigin(const http::Request&)
{
    return true;
}

http::Task<void> upgradeThenThrow(const http::Request& request, http::Exchange& exchange)
{
    auto upgraded = co_await websocket::upgrade(request, exchange, {anyOrigin});
    if (upgraded)
        throwOnFirstMessage(std::move(*upgraded));
}

void addFaultRoutes(http::Router& routeTable)
{
    routeTable.handle("/fault/http", throwInHandler);
    routeTable.handle("/fault/ws", upgradeThenThrow);
}

} // namespace

int main(int argc, char** argv)
{
    return wstally::runServer(argc, argv, addFaultRoutes);
}
