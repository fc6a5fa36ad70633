// The 101 a load connection accepts, one change to a valid answer per row: the accept value
// is compared exactly (Base64 is case-sensitive), header names ignoring case; and the hint
// for a refused upgrade at a URL without a path.
#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "client/client_handshake.hpp"
#include "client/ws_endpoint.hpp"
#include "websocket/handshake.hpp"

namespace {

// Checks two functions of the load client on hand-built text, without a socket. One table feeds
// response heads to checkUpgradeResponse, which must give back an empty text for a valid answer or
// the exact problem; the other feeds a parsed URL and a status line to missingPathHint, which must
// give back the exact hint or nothing. The key below ties the first table together: the expected
// accept value is computed from it, and the check gets the same key.
const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";

// Changes nothing but the case of the letters: "aB3=" becomes "Ab3=", since toupper leaves digits
// and signs as they are. A comparison that ignores case would take the result for the right value.
std::string flippedCase(std::string text)
{
    // The unsigned char parameter matters: isupper and its relatives are undefined for negative
    // values, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
    });
    return text;
}

struct Case {
    const char* name;
    std::string head;
    std::string subprotocol; // asked for
    const char* problem;     // "" when accepted
};

TEST(ClientHandshakeTest, AcceptsOnlyTheExactAnswer)
{
    const std::string accept = websocket::acceptValue(key);
    // Each field passed in must bring its own CRLF, because the last "\r\n" added here is the
    // blank line that ends the head. With no fields it still ends correctly, right after the
    // Connection line.
    const auto head = [](const std::string& status, const std::string& fields) {
        return status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + fields + "\r\n";
    };
    const std::string ok = "HTTP/1.1 101 Switching Protocols";
    const Case cases[] = {
        {"valid", head(ok, "Sec-WebSocket-Accept: " + accept + "\r\n"), "", ""},
        {"name in other case, value padded", head(ok, "sec-websocket-ACCEPT:  " + accept + " \r\n"), "", ""},
        {"accept value in flipped case", head(ok, "Sec-WebSocket-Accept: " + flippedCase(accept) + "\r\n"), "",
         "wrong Sec-WebSocket-Accept value"},
        {"accept value of another key", head(ok, "Sec-WebSocket-Accept: " + websocket::acceptValue("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n"),
         "", "wrong Sec-WebSocket-Accept value"},
        {"no accept value", head(ok, ""), "", "no Sec-WebSocket-Accept header in the 101 response"},
        {"200 instead of 101", head("HTTP/1.1 200 OK", "Sec-WebSocket-Accept: " + accept + "\r\n"), "",
         "server answered \"HTTP/1.1 200 OK\", not 101 Switching Protocols"},
        {"subprotocol asked for and chosen", head(ok, "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: chat\r\n"),
         "chat", ""},
        {"another subprotocol chosen", head(ok, "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: mqtt\r\n"),
         "chat", "server chose subprotocol \"mqtt\", not \"chat\""},
        {"a subprotocol nobody asked for", head(ok, "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: mqtt\r\n"),
         "", "server chose subprotocol \"mqtt\", none was asked for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wsload::checkUpgradeResponse(c.head, key, c.subprotocol), c.problem);
    }
}

struct HintCase {
    const char* name;
    const char* url;
    const char* status;
    const char* hint; // "" for none
};

TEST(ClientHandshakeTest, RefusalAtAUrlWithoutPathSuggestsThePath)
{
    const HintCase cases[] = {
        {"200 at no path", "ws://127.0.0.1:8080", "HTTP/1.1 200 OK", " (the URL has no path: for wstally, ws://127.0.0.1:8080/ws)"},
        {"200 at \"/\"", "ws://127.0.0.1:8080/", "HTTP/1.1 200 OK", " (the URL has no path: for wstally, ws://127.0.0.1:8080/ws)"},
        {"404 at no path", "ws://127.0.0.1:8080", "HTTP/1.1 404 Not Found", " (the URL has no path: for wstally, ws://127.0.0.1:8080/ws)"},
        {"query kept", "ws://127.0.0.1:8080?room=1", "HTTP/1.1 200 OK", " (the URL has no path: for wstally, ws://127.0.0.1:8080/ws?room=1)"},
        {"wss and IPv6", "wss://[::1]:8443", "HTTP/1.1 400 Bad Request", " (the URL has no path: for wstally, wss://[::1]:8443/ws)"},
        {"default port", "ws://server.test", "HTTP/1.1 200 OK", " (the URL has no path: for wstally, ws://server.test:80/ws)"},
        {"a path of its own", "ws://127.0.0.1:8080/index.html", "HTTP/1.1 200 OK", ""},
        {"two slashes", "ws://127.0.0.1:8080//", "HTTP/1.1 200 OK", ""},
        {"101 at no path", "ws://127.0.0.1:8080", "HTTP/1.1 101 Switching Protocols", ""},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto endpoint = wsload::parseWsUrl(c.url);
        // Stops the whole test, not just this row, since the endpoint is dereferenced next.
        ASSERT_TRUE(endpoint) << endpoint.error();
        // The whole hint is compared, so its rebuilt URL is too: "?room=1" has to move behind the
        // new path, giving "/ws?room=1", and a URL without a port has to show ":80".
        EXPECT_EQ(wsload::missingPathHint(std::string(c.status) + "\r\nContent-Length: 0\r\n\r\n", *endpoint, "/ws"), c.hint);
    }
}

} // namespace
