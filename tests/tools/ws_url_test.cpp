// The URLs wstally-load takes, parsed by Boost.URL: the forms it accepts with what each
// means, the forms it refuses with the exact one-line message, and the path and query sent
// on the wire as written.
#include <net/if.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/ws_endpoint.hpp"
#include "fixture_server.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;

struct Accepted {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* path;
    bool tls;
    const char* address;           // the literal resolved at once, "" for a name
    // Left empty, it expects a scope id of 0.
    std::optional<unsigned> scope; // an IPv6 literal's zone, as an interface index
};

TEST(WsUrlTest, AcceptedFormsMeanWhatTheySay)
{
    // Looked up at run time because the zone rows name the interface, not its index. A result of 0
    // means there is no such interface, and 0 is also what a literal without a zone expects, so
    // the zone rows would prove nothing.
    const unsigned loopback = ::if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    // A missing port means 80 for ws and 443 for wss, and a leading zero is allowed, so "080" is
    // 80. A zone may follow "%25" or a bare "%". In "[fe80::1%251]" the "%25" is the separator and
    // the "1" after it is the zone, taken as interface index 1.
    const Accepted cases[] = {
        {"ws://127.0.0.1:8080/ws", "127.0.0.1", 8080, "/ws", false, "127.0.0.1", {}},
        {"WS://127.0.0.1:8080/ws", "127.0.0.1", 8080, "/ws", false, "127.0.0.1", {}},
        {"Wss://127.0.0.1/ws", "127.0.0.1", 443, "/ws", true, "127.0.0.1", {}},
        {"wss://server.test/ws", "server.test", 443, "/ws", true, "", {}},
        {"ws://server.test", "server.test", 80, "/", false, "", {}},
        {"ws://server.test:080/ws", "server.test", 80, "/ws", false, "", {}},
        {"ws://[::1]:8080/ws", "::1", 8080, "/ws", false, "::1", {}},
        {"ws://[::1]", "::1", 80, "/", false, "::1", {}},
        {"ws://server.test/ws?room=1&name=a%20b", "server.test", 80, "/ws?room=1&name=a%20b", false, "", {}},
        {"ws://server.test:8080?room=1", "server.test", 8080, "/?room=1", false, "", {}},
        {"ws://server.test/ws?", "server.test", 80, "/ws?", false, "", {}},
        {"ws://server.test/ws#top", "server.test", 80, "/ws", false, "", {}},
        {"ws://server.test/a%2Fb/%7Euser", "server.test", 80, "/a%2Fb/%7Euser", false, "", {}},
        {"ws://serv%65r.test/ws", "server.test", 80, "/ws", false, "", {}},
        {"ws://[::1%25lo]:8080/ws", "::1", 8080, "/ws", false, "::1", loopback},
        {"ws://[::1%lo]:8080/ws", "::1", 8080, "/ws", false, "::1", loopback},
        {"ws://[fe80::1%251]/ws", "fe80::1", 80, "/ws", false, "fe80::1", 1u},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.url);
        const auto endpoint = wsload::parseWsUrl(c.url);
        // Stops here on a refused URL, since the lines below dereference the endpoint.
        ASSERT_TRUE(endpoint) << endpoint.error();
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->path, c.path);
        EXPECT_EQ(endpoint->tls, c.tls);
        // A host name is not resolved by parsing, so its address stays at length 0. The checks
        // after this are for literals only.
        if (*c.address == '\0') {
            EXPECT_EQ(endpoint->address.length, 0u);
            continue;
        }
        ASSERT_NE(endpoint->address.length, 0u);
        // The text carries no zone, even for a zoned literal; the scope id is compared separately
        // below.
        EXPECT_EQ(wsload::addressText(endpoint->address), c.address);
        ASSERT_EQ(endpoint->addresses.size(), 1u);
        // The cast holds only for an IPv6 address, and IPv4 has no scope id to compare.
        if (endpoint->address.family() == AF_INET6) {
            EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&endpoint->addresses.front().storage)->sin6_scope_id,
                      c.scope.value_or(0));
        }
    }
}

struct Refused {
    const char* url;
    const char* message; // the whole line, with "{url}" for the URL in quotes
};

TEST(WsUrlTest, RefusedFormsSayWhatIsWrong)
{
    const Refused cases[] = {
        {"http://server.test/ws", "not a ws:// or wss:// URL: {url}"},
        {"ws:/server.test/ws", "not a ws:// or wss:// URL: {url}"},
        {"server.test:8080/ws", "not a ws:// or wss:// URL: {url}"},
        {"ws://user:secret@server.test/ws", "user information is not supported in URL {url}"},
        {"ws://@server.test/ws", "user information is not supported in URL {url}"},
        {"ws://user@server.test:http/ws", "user information is not supported in URL {url}"},
        {"ws://server.test:/ws", "bad port \"\" in URL {url} (1-65535)"},
        {"ws://server.test:", "bad port \"\" in URL {url} (1-65535)"},
        {"ws://server.test:0/ws", "bad port \"0\" in URL {url} (1-65535)"},
        {"ws://server.test:65536/ws", "bad port \"65536\" in URL {url} (1-65535)"},
        {"ws://server.test:99999999999999999999/ws", "bad port \"99999999999999999999\" in URL {url} (1-65535)"},
        {"ws://server.test:000080/ws", "bad port \"000080\" in URL {url} (1-65535)"},
        {"ws://server.test:http/ws", "bad port \"http\" in URL {url} (1-65535)"},
        {"ws://server.test:-1/ws", "bad port \"-1\" in URL {url} (1-65535)"},
        {"ws://[::1]:http/ws", "bad port \"http\" in URL {url} (1-65535)"},
        {"ws://:8080/ws", "missing host in URL {url}"},
        {"ws://[]:8080/ws", "missing host in URL {url}"},
        {"ws://::1/ws", "an IPv6 host needs brackets in URL {url}"},
        {"ws://[::1/ws", "unclosed [ in URL {url}"},
        {"ws://[::1]8080/ws", "bad host in URL {url}"},
        {"ws://serv%00er.test/ws", "bad host in URL {url}"},
        {"ws://serv er.test/ws", "bad host in URL {url}"},
        {"ws://[v1.x]/ws", "bad IPv6 address \"v1.x\" in URL {url}"},
        {"ws://[127.0.0.1]/ws", "bad IPv6 address \"127.0.0.1\" in URL {url}"},
        {"ws://[::1%25]/ws", "bad IPv6 zone \"\" in URL {url}"},
        {"ws://[::1%25no-such-if]/ws", "no network interface \"no-such-if\" for the zone in URL {url}"},
        {"ws://server.test/a b", "character \" \" must be percent-encoded as %20 in URL {url}"},
        {"ws://server.test/ws?q={x}", "character \"{\" must be percent-encoded as %7B in URL {url}"},
        {"ws://server.test/ws#a#b", "character \"#\" must be percent-encoded as %23 in URL {url}"},
        {"ws://server.test/caf\xc3\xa9", "character \"\\xC3\" must be percent-encoded as %C3 in URL {url}"},
        {"ws://server.test/100%", "bad percent-encoding \"%\" in URL {url} (a \"%\" takes two hex digits; write %25 for \"%\" itself)"},
        {"ws://server.test/ws?q=%zz", "bad percent-encoding \"%zz\" in URL {url} (a \"%\" takes two hex digits; write %25 for \"%\" itself)"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.url);
        const auto endpoint = wsload::parseWsUrl(c.url);
        ASSERT_FALSE(endpoint);
        std::string message = c.message;
        message.replace(message.find("{url}"), 5, "\"" + std::string(c.url) + "\"");
        EXPECT_EQ(endpoint.error(), message);
    }
}

// A server decodes the path itself: the request line carries it as the URL wrote it, the
// query too, and never the fragment.
TEST(WsUrlTest, PathAndQueryGoOnTheWireAsWritten)
{
    tooltest::FixtureServer server;
    // One connection makes one upgrade request, which is what the size check below relies on.
    const auto run = tooltest::runTool(
        {"--connections", "1", "--hold", "100ms", server.url("/rooms/a%2Fb%20c?name=%41%2F&x#frag")}, 10s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Decoding would show here: %41 would turn into "A", and %2F would add a path segment.
    // Matching on through " HTTP/1.1" also pins the end of the target, so anything sent after "&x"
    // fails.
    EXPECT_TRUE(requests.front().starts_with("GET /rooms/a%2Fb%20c?name=%41%2F&x HTTP/1.1\r\n")) << requests.front();
}

} // namespace
