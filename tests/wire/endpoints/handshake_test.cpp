// The upgrade on /ws and /ws-count over real sockets: which requests get the 101, which get
// a refusal (status, headers, body and the one log line), and data sent before the reply.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace {

using namespace endpoints;
using testsupport::ServerProcess;

const std::string noUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
const std::string noWebsocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
const std::string notGet = "websocket: the client is not using the websocket protocol: request method is not GET";
const std::string badVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
// Base64 turns 3 bytes into 4 characters, so 24 characters ending in "==" hold 16 bytes, 20
// unpadded ones hold 15, and 24 ending in one "=" hold 17. The two length rows in `cases` are thus
// the nearest lengths on either side.
const std::string badKey = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
                           "encoded value of 16-byte in length";

// The accept header of a 101 is computed from the key, and the accepted rows compare the reply
// byte for byte, so each of them has to keep this value as its first key.
const std::string goodKey = "dGhlIHNhbXBsZSBub25jZQ==";

// An upgrade request by parts; every header is a list of values, one line each, none if empty.
struct Request {
    std::string method = "GET";
    std::vector<std::string> connection{"Upgrade"};
    std::vector<std::string> upgrade{"websocket"};
    std::vector<std::string> version{"13"};
    std::vector<std::string> key{goodKey};
    std::string extra;

    std::string render(std::string_view path) const
    {
        std::string text = method + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        auto lines = [&](const char* name, const std::vector<std::string>& values) {
            // An empty list writes no line and {""} writes a line with an empty value, which is
            // how "no key" and "empty key" differ. Two elements give two header lines; the one
            // element "h2c, WebSocket" gives a single line with a token list.
            for (const auto& value : values)
                text += std::string(name) + ": " + value + "\r\n";
        };
        lines("Connection", connection);
        lines("Upgrade", upgrade);
        lines("Sec-WebSocket-Version", version);
        lines("Sec-WebSocket-Key", key);
        // `extra` goes in raw, so it has to bring its own CRLFs; the CRLF added here is the empty
        // line that ends the head.
        return text + extra + "\r\n";
    }
};

struct Case {
    const char* name;
    void (*change)(Request&);
    int status;            // 101, 400 or 405
    // Null in the 101 rows; the test dereferences it only after those rows have been left with
    // `continue`.
    const std::string* text; // the logged error for a refusal
};

// Rows with more than one fault fix the order of the checks: Connection token, Upgrade token,
// method, version, key. A POST with no upgrade headers thus gets 400 for the missing token, while
// a POST with a bad key gets 405. Tokens match without regard to case, in a comma list or on a
// second line, but as whole words: "upgraded" is refused. Of two key lines, the first decides.
const Case cases[] = {
    {"valid base", [](Request&) {}, 101, nullptr},
    {"no Connection header", [](Request& r) { r.connection.clear(); }, 400, &noUpgradeToken},
    {"Connection: keep-alive", [](Request& r) { r.connection = {"keep-alive"}; }, 400, &noUpgradeToken},
    {"Connection: upgraded", [](Request& r) { r.connection = {"upgraded"}; }, 400, &noUpgradeToken},
    {"Connection: keep-alive, Upgrade", [](Request& r) { r.connection = {"keep-alive, Upgrade"}; }, 101, nullptr},
    {"Connection: UPGRADE", [](Request& r) { r.connection = {"UPGRADE"}; }, 101, nullptr},
    {"token in a second Connection line", [](Request& r) { r.connection = {"keep-alive", "upgrade"}; }, 101, nullptr},
    {"no Upgrade header", [](Request& r) { r.upgrade.clear(); }, 400, &noWebsocketToken},
    {"Upgrade: h2c", [](Request& r) { r.upgrade = {"h2c"}; }, 400, &noWebsocketToken},
    {"Upgrade: h2c, WebSocket", [](Request& r) { r.upgrade = {"h2c, WebSocket"}; }, 101, nullptr},
    {"POST", [](Request& r) { r.method = "POST"; }, 405, &notGet},
    {"PUT", [](Request& r) { r.method = "PUT"; }, 405, &notGet},
    {"POST without upgrade headers",
     [](Request& r) {
         r = Request{.method = "POST", .connection = {}, .upgrade = {}, .version = {}, .key = {}, .extra = {}};
     },
     400, &noUpgradeToken},
    {"POST without Upgrade header",
     [](Request& r) {
         r.method = "POST";
         r.upgrade.clear();
     },
     400, &noWebsocketToken},
    {"no version", [](Request& r) { r.version.clear(); }, 400, &badVersion},
    {"version 8", [](Request& r) { r.version = {"8"}; }, 400, &badVersion},
    {"version 8, 13", [](Request& r) { r.version = {"8, 13"}; }, 101, nullptr},
    {"POST with a bad key",
     [](Request& r) {
         r.method = "POST";
         r.key = {"AAAA"};
     },
     405, &notGet},
    {"version 8 with a bad key",
     [](Request& r) {
         r.version = {"8"};
         r.key = {"AAAA"};
     },
     400, &badVersion},
    {"no key", [](Request& r) { r.key.clear(); }, 400, &badKey},
    {"empty key", [](Request& r) { r.key = {""}; }, 400, &badKey},
    {"key of 15 bytes", [](Request& r) { r.key = {"AAAAAAAAAAAAAAAAAAAA"}; }, 400, &badKey},
    {"key of 17 bytes", [](Request& r) { r.key = {"AAAAAAAAAAAAAAAAAAAAAAA="}; }, 400, &badKey},
    {"key not Base64", [](Request& r) { r.key = {"dGhlIHNhbXBsZSBub25jZQ!!"}; }, 400, &badKey},
    {"bad second key line", [](Request& r) { r.key = {goodKey, "AAAA"}; }, 101, nullptr},
    {"bad first key line", [](Request& r) { r.key = {"AAAA", goodKey}; }, 400, &badKey},
    {"foreign Origin", [](Request& r) { r.extra = "Origin: http://elsewhere.example\r\n"; }, 101, nullptr},
    {"subprotocols and compression offered",
     [](Request& r) {
         // The reply expected is the same as for the plain request, so neither a subprotocol nor
         // compression is confirmed to the client.
         r.extra = "Sec-WebSocket-Protocol: chat, superchat\r\n"
                   "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
     },
     101, nullptr},
};

bool isTimestamp(std::string_view text)
{
    // 'd' stands for one digit and the rest must match literally, the trailing space included.
    // That makes 20 characters, the length expectOneLogLine cuts off.
    const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i])
            return false;
    return true;
}

// Waits until the log has grown past `from` by one whole line; what it grew by.
std::string newLogText(const ServerProcess& server, std::size_t from, std::chrono::milliseconds timeout = 2s)
{
    const auto deadline = Clock::now() + timeout;
    std::string grown;
    for (int polls = 0; polls < 1000; ++polls) {
        const std::string log = server.log();
        grown = log.size() > from ? log.substr(from) : std::string();
        // Stopping at a newline avoids returning a half-written line. On timeout the text so far
        // is returned, maybe empty, and the caller's checks fail on it. The poll limit is a second
        // bound beside the deadline: 1000 sleeps of 5 ms take at least 5 s, longer than the
        // default 2 s.
        if ((!grown.empty() && grown.back() == '\n') || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(5ms);
    }
    return grown;
}

void expectOneLogLine(std::string_view grown, const std::string& message)
{
    // substr(20) throws on shorter text, so this check must come first.
    ASSERT_GE(grown.size(), 20u) << grown;
    EXPECT_TRUE(isTimestamp(grown.substr(0, 20))) << grown;
    // Comparing the whole rest, newline included, also fails if a second line was logged.
    EXPECT_EQ(grown.substr(20), message + "\n");
}

class EndpointHandshake : public ::testing::TestWithParam<const char*> {};

TEST_P(EndpointHandshake, AcceptsOrRefusesEachRequest)
{
    const std::string path = GetParam();
    const std::string logPrefix = path == "/ws" ? "Upgrade error: " : "Upgrade count error: ";
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());

    int refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        c.change(request);
        const std::size_t logBefore = server.log().size();
        RawClient client = RawClient::connect(server.port());
        client.send(request.render(path));

        if (c.status == 101) {
            EXPECT_EQ(client.readExactly(switchingProtocols.size()), switchingProtocols);
            continue;
        }
        ++refusals;
        const auto response = client.readHttpResponse();
        const std::string reason = c.status == 405 ? "Method Not Allowed" : "Bad Request";
        EXPECT_TRUE(response.head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " " + reason + "\r\n"))
            << response.head;
        // The CRLF on both sides makes the search match a whole header line in this exact
        // spelling, not part of a longer value.
        for (const char* header : {"Sec-Websocket-Version: 13", "Content-Type: text/plain; charset=utf-8",
                                   "X-Content-Type-Options: nosniff"})
            EXPECT_NE(response.head.find("\r\n" + std::string(header) + "\r\n"), std::string::npos)
                << header << " missing in\n" << response.head;
        EXPECT_EQ(response.head.find("Sec-WebSocket-Accept"), std::string::npos) << response.head;
        EXPECT_EQ(response.body, reason + "\n");
        // The reply and the log line reach the test by separate ways and either may show up first,
        // so the log is polled instead of read once.
        expectOneLogLine(newLogText(server, logBefore), logPrefix + *c.text);
    }

    // Accepted upgrades log nothing: exactly one line per refusal.
    const std::string log = server.log();
    int upgradeLines = 0;
    // Both log prefixes start with "Upgrade " and the messages hold no second match ("'Upgrade'"
    // is followed by a quote, "'upgrade'" is lower case), so each refusal adds exactly one.
    for (std::size_t at = log.find("Upgrade "); at != std::string::npos; at = log.find("Upgrade ", at + 1))
        ++upgradeLines;
    EXPECT_EQ(upgradeLines, refusals) << log;
}

TEST_P(EndpointHandshake, DataBehindTheRequestDrawsNoReply)
{
    const std::string path = GetParam();
    const std::string logPrefix = path == "/ws" ? "Upgrade error: " : "Upgrade count error: ";
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());

    struct Behind {
        const char* name;
        std::string bytes;
    };
    const Behind behinds[] = {
        {"a text frame", testsupport::maskedFrame(0x81, "hi")},
        {"a ping", testsupport::maskedFrame(0x89, "")},
        {"one stray byte", "x"},
    };
    for (const Behind& behind : behinds) {
        SCOPED_TRACE(behind.name);
        const std::size_t logBefore = server.log().size();
        RawClient client = RawClient::connect(server.port());
        // The extra bytes go out in the same write as the request, without waiting for a reply.
        // The server then closes with no HTTP response at all, unlike the refusals above, so the
        // log line is what tells the reason.
        client.send(testsupport::upgradeRequest(path) + behind.bytes);
        const Ending ending = readToEnd(client);
        EXPECT_TRUE(ending.closed);
        EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);
        expectOneLogLine(newLogText(server, logBefore),
                         logPrefix + "websocket: client sent data before handshake is complete");
    }

    // None of them is counted.
    RawClient subscriber = upgraded(server.port(), "/ws-count");
    EXPECT_EQ(readCount(subscriber), 0);
}

// GoogleTest allows only letters, digits and underscores in these names, so the paths with their
// slashes are mapped to words.
INSTANTIATE_TEST_SUITE_P(Paths, EndpointHandshake, ::testing::Values("/ws", "/ws-count"),
                         [](const auto& info) { return std::string(info.param) == "/ws" ? "Load" : "Count"; });

} // namespace
