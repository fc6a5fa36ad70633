// The server side of the opening handshake as pure functions: the request checks in their
// order with their refusal statuses, the accept value and the 101 response bytes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "websocket/error.hpp"

namespace websocket {

// Token search over every value of header `name`: in each value, skip spaces and tabs, take
// the longest run of token characters, skip spaces and tabs, then a comma or the end must
// follow, else give up on that value. ASCII letters compare without regard to case.
bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token);

// The first "Sec-Websocket-Key" value, exactly as received, is not empty and decodes under
// standard Base64 with padding to exactly 16 bytes.
bool isValidKey(std::string_view key);

struct Refusal {
    unsigned status;   // 400 or 405
    UpgradeError error;
};

// Checks the connection, upgrade, method, version and key rules in that order; the first
// that fails is the refusal. The origin is never checked.
std::optional<Refusal> checkUpgradeRequest(const http::Request& request);

// Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")): 28 characters.
std::string acceptValue(std::string_view key);

// The 101 response, built without touching the heap:
// "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
// "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n": 129 bytes.
struct SwitchingProtocols {
    std::array<char, 129> bytes;
    std::string_view view() const { return {bytes.data(), bytes.size()}; }
};
SwitchingProtocols switchingProtocolsResponse(std::string_view key);

} // namespace websocket
