// The running server over real sockets: the address it listens on, path cleaning and
// redirects, the "*" target, persistent connections, request bodies and oversized heads.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/server_process.hpp"

namespace {

using testsupport::RawClient;
using testsupport::ServerProcess;
using namespace std::chrono_literals;

std::string getRequest(std::string_view target, std::string_view method = "GET")
{
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string redirectBody(std::string_view location)
{
    return "<a href=\"" + std::string(location) + "\">Moved Permanently</a>.\n\n";
}

// One request on a new connection; the response as read.
RawClient::HttpResponse roundTrip(std::uint16_t port, const std::string& request, bool head = false,
                                  const std::string& host = "127.0.0.1")
{
    RawClient client = RawClient::connect(port, host);
    client.send(request);
    // `head` must be true for a HEAD request: its response has headers that may describe a body,
    // but no body follows to be read.
    return client.readHttpResponse(head);
}

const std::string optionsStar = "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A request that the HTTP layer answers itself (200, empty): proof that our server serves.
void expectServed(std::uint16_t port, const std::string& host = "127.0.0.1")
{
    const auto response = roundTrip(port, optionsStar, false, host);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Length"), "0");
}

TEST(Listening, ServesOnThePortTheArgumentsName)
{
    // The port is picked here because each case spells it in its own way; `addPort = false` goes
    // with that, so that the case's own argument is the one that counts.
    const std::uint16_t port = testsupport::pickFreePort();
    const std::string decimal = std::to_string(port);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(port));
    // An underscore after the first digit: 8080 becomes 8_080, which must parse to the same
    // number.
    const std::string underscored = decimal.substr(0, 1) + "_" + decimal.substr(1);
    const std::vector<std::string> cases[] = {
        {"-port", decimal},
        {"-port=" + decimal},
        {"--port", decimal},
        {"--port=" + decimal},
        {"-port", hex},
        {"-port", underscored},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        ServerProcess server = ServerProcess::start({.args = args, .addPort = false});
        ASSERT_TRUE(server.running());
        // Whatever the spelling, the log has to show the port in plain decimal, and the newline
        // pins its end so that a longer number can't match.
        EXPECT_NE(server.log().find("Server started on 0.0.0.0:" + decimal + "\n"), std::string::npos) << server.log();
        // The request below would fail on a port that isn't accepting yet, so this waits up to 5 s
        // first.
        ASSERT_TRUE(testsupport::waitAccepting(port, 5s));
        expectServed(port);
    }
}

TEST(Listening, WildcardHostServesIPv4AndIPv6)
{
    struct Case {
        std::vector<std::string> args;
        std::string shownHost;
    };
    const Case cases[] = {
        {{"-host="}, ""},
        {{"-host", "0.0.0.0"}, "0.0.0.0"},
        {{}, "0.0.0.0"},
        {{"-host", "[::]"}, "[::]"},
    };
    // On a machine without IPv6 loopback the ::1 requests are left out and the IPv4 ones still
    // run.
    const bool ipv6 = testsupport::hasIPv6Loopback();
    for (const Case& c : cases) {
        SCOPED_TRACE("host \"" + c.shownHost + "\"");
        ServerProcess server = ServerProcess::start({.args = c.args});
        ASSERT_TRUE(server.running());
        EXPECT_NE(server.log().find("Server started on " + c.shownHost + ":" + std::to_string(server.port()) + "\n"),
                  std::string::npos)
            << server.log();
        expectServed(server.port(), "127.0.0.1");
        if (ipv6)
            expectServed(server.port(), "::1");
    }
}

TEST(Listening, BracketedIPv6LoopbackServesOnlyThere)
{
    if (!testsupport::hasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    ServerProcess server = ServerProcess::start({.args = {"-host", "[::1]"}});
    ASSERT_TRUE(server.running());
    EXPECT_NE(server.log().find("Server started on [::1]:" + std::to_string(server.port()) + "\n"), std::string::npos);
    expectServed(server.port(), "::1");
    // A wildcard bind would accept this connection too, so its failure shows that the brackets
    // named one address.
    EXPECT_FALSE(RawClient::tryConnect(server.port(), "127.0.0.1").has_value());
}

class Routing : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test here runs against a
    // server that didn't start.
    void SetUp() override { ASSERT_TRUE(server_.running()); }
    std::uint16_t port() const { return server_.port(); }

    // GoogleTest builds a new fixture object for each test, so each has its own server process,
    // started before SetUp runs.
    ServerProcess server_ = ServerProcess::start();
};

TEST_F(Routing, UncleanPathsAreRedirectedToTheCleanOne)
{
    struct Case {
        std::string target;
        std::string location;
    };
    // Cleaning drops empty and "." segments, lets ".." remove the segment before it, and keeps a
    // trailing slash ("/a//b/" gives "/a/b/") and the query. "/ws-count/.." resolves to "/".
    const Case cases[] = {
        {"//ws", "/ws"},
        {"/a/../ws", "/ws"},
        {"/a/../ws?x=1", "/ws?x=1"},
        {"/ws/.", "/ws"},
        {"/./", "/"},
        {"/ws-count/..", "/"},
        {"/a//b/", "/a/b/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = roundTrip(port(), getRequest(c.target));
        EXPECT_EQ(response.status, 301);
        EXPECT_EQ(response.header("Location"), c.location);
        EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(response.body, redirectBody(c.location));
    }
}

TEST_F(Routing, ServerKeepsServingAfterARedirect)
{
    for (const char* method : {"GET", "HEAD", "POST"}) {
        SCOPED_TRACE(method);
        RawClient client = RawClient::connect(port());
        client.send(getRequest("//ws", method));
        EXPECT_EQ(client.readHttpResponse(std::string_view(method) == "HEAD").status, 301);
        client.close();
        // No value means that the process was still running 100 ms after the client closed, so
        // neither the redirect nor the close ended it.
        EXPECT_FALSE(server_.waitExit(std::chrono::milliseconds(100)).has_value()) << server_.log();
        expectServed(port());
    }
}

TEST_F(Routing, RedirectCarriesABodyOnlyForGet)
{
    struct Case {
        std::string method;
        // nullopt means that the header is absent, which differs from an empty value: the POST
        // redirect sends no Content-Type.
        std::optional<std::string> contentType;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "text/html; charset=utf-8", redirectBody("/ws")},
        {"HEAD", "text/html; charset=utf-8", ""},
        {"POST", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        RawClient client = RawClient::connect(port());
        client.send(getRequest("/a/../ws", c.method));
        // For HEAD the reader is told not to expect a body; body bytes sent by mistake would be
        // met by the next read on this connection.
        const auto response = client.readHttpResponse(c.method == "HEAD");
        EXPECT_EQ(response.status, 301);
        EXPECT_EQ(response.header("Location"), "/ws");
        EXPECT_EQ(response.header("Content-Type"), c.contentType);
        EXPECT_EQ(response.body, c.body);
        // Nothing beyond the declared response: the next one starts right where it ended.
        client.send(getRequest("//ws-count"));
        const auto next = client.readHttpResponse();
        EXPECT_EQ(next.status, 301);
        EXPECT_EQ(next.header("Location"), "/ws-count");
    }
}

TEST_F(Routing, CleanPathsAndConnectAreNotRedirected)
{
    struct Case {
        std::string method;
        std::string target;
    };
    // "/ws/" is already clean, since a trailing slash is kept, and so isn't sent to "/ws". A
    // CONNECT path is taken as it stands, dots included. The rows check that a final response
    // comes and that it isn't a redirect; which status it has is left open.
    const Case cases[] = {
        {"GET", "/ws"},
        {"GET", "/ws/"},
        {"GET", "/ws-count/x"},
        {"GET", "/ws?x=1"},
        {"GET", "/"},
        {"CONNECT", "/a/../ws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = roundTrip(port(), getRequest(c.target, c.method));
        EXPECT_GE(response.status, 200);
        EXPECT_NE(response.status, 301);
        EXPECT_EQ(response.header("Location"), std::nullopt);
    }
}

TEST_F(Routing, AsteriskTargetIsOnlyForOptions)
{
    struct Case {
        std::string request;
        int status;
        std::optional<std::string> connection;
        bool staysOpen;
    };
    // The connection ends after both 400s, but just the HTTP/1.1 one announces it: 1.1 connections
    // persist by default and 1.0 ones close by default, so the header adds nothing there.
    const Case cases[] = {
        {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, std::nullopt, true},
        {"GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "close", false},
        {"GET * HTTP/1.0\r\n\r\n", 400, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        RawClient client = RawClient::connect(port());
        client.send(c.request);
        const auto response = client.readHttpResponse();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Connection"), c.connection);
        if (c.status == 200) {
            EXPECT_EQ(response.header("Content-Length"), "0");
            EXPECT_EQ(response.body, "");
        }
        if (c.staysOpen) {
            client.send(optionsStar);
            EXPECT_EQ(client.readHttpResponse().status, 200);
        } else {
            EXPECT_TRUE(client.waitClosed());
        }
    }
}

TEST_F(Routing, PersistentConnectionAnswersEveryRequest)
{
    constexpr int requests = 3;
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one after another");
        RawClient client = RawClient::connect(port());
        // Three copies, to match `requests`: with fewer the loop would wait for a response that
        // never comes, with more one would be left unread.
        if (pipelined)
            client.send(optionsStar + optionsStar + optionsStar);
        for (int i = 0; i < requests; ++i) {
            SCOPED_TRACE(i);
            if (!pipelined)
                client.send(optionsStar);
            const auto response = client.readHttpResponse();
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.header("Connection"), std::nullopt);
        }
        // A surplus response or stray bytes after the last one would appear here.
        EXPECT_EQ(client.readAvailable(std::chrono::milliseconds(50)), "");
    }
}

TEST_F(Routing, RequestBodiesAreDroppedAndTheNextRequestAnswered)
{
    struct Case {
        std::string name;
        std::string request;
    };
    // 2 << 20 is 2,097,152 bytes, more than one socket read is likely to take in, so the server
    // has to go on dropping the body across reads.
    const std::string big(2 << 20, 'a');
    const Case cases[] = {
        {"length", "POST //ws HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunked", "POST //ws HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {"2 MiB", "POST //ws HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n" + big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = RawClient::connect(port());
        // Were the body taken for the next request, that one would get a 400 and a close.
        client.send(c.request + optionsStar);
        const auto first = client.readHttpResponse();
        EXPECT_EQ(first.status, 301);
        EXPECT_EQ(first.header("Location"), "/ws");
        // This second response is the one that shows the body was consumed to its exact end; the
        // redirect alone could be sent without reading the body.
        const auto second = client.readHttpResponse();
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.header("Content-Length"), "0");
    }
}

TEST_F(Routing, HeaderBlockOverOneMebibyteIsRefused)
{
    struct Case {
        std::string name;
        int fields;
        std::size_t valueSize;
        bool refused;
    };
    // 15 fields of 65,000 bytes make 975,000, under 1,048,576, and 17 make 1,105,000, over it;
    // names and separators add only a few hundred. The limit thus applies to the sum of the
    // fields, and the last row passes it with a single value of 1,052,672 bytes.
    const Case cases[] = {
        {"fields just under 1 MiB", 15, 65000, false},
        {"fields just over 1 MiB", 17, 65000, true},
        {"one value over 1 MiB", 1, (1 << 20) + 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < c.fields; ++i)
            request += "X-Filler-" + std::to_string(i) + ": " + std::string(c.valueSize, 'v') + "\r\n";
        request += "\r\n";
        RawClient client = RawClient::connect(port());
        // The server may close while the tail is still on its way; that is fine.
        client.trySend(request);
        // A refusal has to be readable even if the server closed before taking in the whole head.
        const auto response = client.readHttpResponse();
        if (c.refused) {
            EXPECT_EQ(response.status, 431);
            EXPECT_TRUE(client.waitClosed());
        } else {
            EXPECT_EQ(response.status, 200);
        }
        // Others are served all the same.
        expectServed(port());
    }
}

} // namespace
