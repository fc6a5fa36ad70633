// Turning an HTTP request into a WebSocket connection: the checks, the refusal replies,
// the hand-over of the socket, and the 101 response in one write.
#pragma once

#include <boost/system/result.hpp>

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/types.hpp"
#include "websocket/upgraded.hpp"

namespace websocket {

// The one upgrade configuration of a server. Buffer sizes are fixed by WebSocketConnection;
// no subprotocol, no compression, no handshake deadline, no custom refusal responder.
struct UpgradeSettings {
    bool (*checkOrigin)(const http::Request&);
};

// Upgrades `request`. On success the 101 response has been written and the socket is the
// caller's, to be moved into the coroutine that holds its connection. On failure the client
// has had its refusal reply or its socket was closed; the error's message() is the text to
// log. The socket keeps nothing of `request`, and nothing in Asio: its descriptor is released
// from the HTTP layer's socket.
http::Task<boost::system::result<Upgraded>>
upgrade(const http::Request& request, http::Exchange& exchange, const UpgradeSettings& settings);

} // namespace websocket
