/*
 * Runs an upgrade as one coroutine in a fixed order: check the request, build the 101 response,
 * take the socket from the exchange, write, and release the descriptor into an Upgraded. Refusals
 * go out through the exchange, up to and including a failed hand-over. Once the socket has been
 * taken, a failure returns its error without an HTTP reply.
 */
#include "websocket/upgrade.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "websocket/handshake.hpp"

namespace websocket {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

http::Task<void> refuse(http::Exchange& exchange, unsigned status)
{
    // Set before replyError so that the reply can carry it, whatever the reason for the refusal.
    exchange.header().set("Sec-Websocket-Version", "13");
    co_await exchange.replyError(status, beast_http::obsolete_reason(static_cast<beast_http::status>(status)));
}

} // namespace

http::Task<boost::system::result<Upgraded>>
upgrade(const http::Request& request, http::Exchange& exchange, const UpgradeSettings& settings)
{
    if (auto refusal = checkUpgradeRequest(request)) {
        co_await refuse(exchange, refusal->status);
        co_return refusal->error;
    }
    if (settings.checkOrigin != nullptr && !settings.checkOrigin(request)) {
        co_await refuse(exchange, 403);
        co_return make_error_code(boost::system::errc::permission_denied);
    }
    const SwitchingProtocols response = switchingProtocolsResponse(request.value("Sec-Websocket-Key"));

    auto handOver = exchange.handOver();
    if (!handOver) {
        co_await refuse(exchange, 500);
        co_return handOver.error();
    }
    if (handOver->bufferedBeyondRequest)
        co_return UpgradeError::dataBeforeHandshake; // the socket closes as handOver goes

    http::ConnectionSocket& socket = handOver->socket;
    const asio::const_buffer bytes = asio::buffer(response.bytes);
    if (auto ec = co_await socket.writeAll({&bytes, 1}))
        co_return ec;
    http::ReadinessSet& loop = http::readinessSetOf(socket.executor());
    // From here the descriptor no longer belongs to the socket, so it must go straight into an
    // Upgraded, whose destructor closes it.
    auto fd = socket.release();
    if (!fd)
        co_return fd.error();
    co_return Upgraded(*fd, loop);
}

} // namespace websocket
