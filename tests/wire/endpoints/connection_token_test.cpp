// A Connection value that is not a clean token list ("upgrade foo") must draw the upgrade's
// own refusal and log line, not a bare HTTP 400 from the HTTP layer.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace {

using namespace endpoints;
using testsupport::ServerProcess;

// Sends the same faulty handshake to both endpoints and checks the reply as the client sees it,
// then the line the server logs.
TEST(EndpointConnectionTokens, ConnectionWithTrailingWordIsRefusedByTheUpgrade)
{
    struct Case {
        const char* path;
        const char* logPrefix;
    };
    const Case cases[] = {{"/ws", "Upgrade error: "}, {"/ws-count", "Upgrade count error: "}};
    // One server takes both cases and its log keeps growing. The two prefixes differ, so the
    // second wait cannot be satisfied by the line from the first case.
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient client = RawClient::connect(server.port());
        // Everything but Connection is a valid handshake, so only that header can cause the
        // refusal. List items are separated by commas, which makes "upgrade foo" one item that is
        // not equal to "upgrade".
        client.send(std::string("GET ") + c.path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: upgrade foo\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        const auto response = client.readHttpResponse();
        EXPECT_TRUE(response.head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << response.head;
        // Each header is searched for with the line breaks around it, so a longer value or a
        // partial name does not match.
        for (const char* header : {"Sec-Websocket-Version: 13", "Content-Type: text/plain; charset=utf-8",
                                   "X-Content-Type-Options: nosniff"})
            EXPECT_NE(response.head.find("\r\n" + std::string(header) + "\r\n"), std::string::npos)
                << header << " missing in\n" << response.head;
        EXPECT_EQ(response.body, "Bad Request\n");
        EXPECT_TRUE(server.waitForLog(std::string(c.logPrefix) +
                                          "websocket: the client is not using the websocket protocol: 'upgrade' "
                                          "token not found in 'Connection' header\n",
                                      2s))
            << server.log();
    }
}

} // namespace
