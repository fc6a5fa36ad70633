// The client side of the opening handshake: a per-connection key drawn from a run-wide
// random seed (so it need not be stored), the GET request and the check of the response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/ws_endpoint.hpp"
#include "values/outcome.hpp"

namespace wsload {

struct KeySeed {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};

// 128 bits from getrandom().
KeySeed makeKeySeed();

// Base64 of 16 bytes that look random and differ for each `index`: 24 characters.
std::string keyFor(const KeySeed& seed, std::uint64_t index);

// What a run adds to every handshake request: -H headers, --origin, --subprotocol.
struct RequestExtras {
    std::string headers;     // whole lines, each ending in "\r\n"
    std::string subprotocol; // empty: none asked for
    bool hostGiven = false;  // a -H "Host: ..." replaces the URL's
};

// "Name: value" as -H takes it. Fails for a name that is not an HTTP token, a value with a
// control character, or a header the handshake itself sets (Upgrade, Connection and the
// Sec-WebSocket- ones; use --subprotocol for Sec-WebSocket-Protocol).
Outcome<std::string> headerLine(std::string_view option);

std::string upgradeRequest(const Endpoint& endpoint, std::string_view key, const RequestExtras& extras = {});

// Offset just past the blank line ending the response head, or 0 while it is incomplete.
std::size_t findHeadEnd(std::string_view received);

// Empty when `head` is "HTTP/1.1 101 ..." with the Sec-WebSocket-Accept that `key` calls
// for and, if it names a subprotocol, the one asked for (RFC 6455 section 4.1: a server may
// leave the header out); else what was wrong, for a "bad handshake" message.
std::string checkUpgradeResponse(std::string_view head, std::string_view key, std::string_view subprotocol = "");

// What to add to checkUpgradeResponse()'s problem when `head` refuses the upgrade (a status
// other than 101) and the URL has no path ("ws://host:port" asks for "/", where wstally
// answers its page; a query may follow): " (the URL has no path: for wstally,
// ws://host:port/ws)" with `wstallyPath` for "/ws", and the query kept. Empty otherwise.
std::string missingPathHint(std::string_view head, const Endpoint& endpoint, std::string_view wstallyPath);

} // namespace wsload
