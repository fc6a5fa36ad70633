// Requests with one long part (a target, a query, a header name or value) are served,
// redirected or refused as any other request of their kind, whatever the size of that part,
// as long as the whole header block stays within 1 MiB; and none of them costs the twenty
// held connections and the subscriber beside them anything.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "faults/bystanders.hpp"

namespace {

using namespace faults;

constexpr std::size_t headerLimit = 1 << 20;
constexpr std::string_view hole = "@@";        // where the long part goes in a template
constexpr std::string_view escapedHole = "##"; // the same, with HTML's special characters escaped

std::string escapeHtml(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string expand(std::string text, const std::string& longPart)
{
    if (const std::size_t at = text.find(hole); at != std::string::npos)
        text.replace(at, hole.size(), longPart);
    if (const std::size_t at = text.find(escapedHole); at != std::string::npos)
        text.replace(at, escapedHole.size(), escapeHtml(longPart));
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The upgrade headers of a handshake, each line replaceable by a row.
const std::string upgradeHost = "Host: 127.0.0.1\r\n";
const std::string upgradeLines = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
const std::string keyLine = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string versionLine = "Sec-WebSocket-Version: 13\r\n";

std::string upgradeHead(const std::string& target, const std::string& replace = "", const std::string& with = "")
{
    std::string head = "GET " + target + " HTTP/1.1\r\n" + upgradeHost + upgradeLines + keyLine + versionLine;
    if (!replace.empty())
        head.replace(head.find(replace), replace.size(), with);
    return head + "\r\n";
}

std::string pageHead(const std::string& target, const std::string& extraLines = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraLines + "\r\n";
}

enum class Outcome { upgradeLoad, upgradeCount, reply };
constexpr std::string_view thePage = "<the page>";

struct Row {
    const char* name;
    std::string head; // through the empty line, with the hole
    std::string unit; // the long part is this, repeated
    Outcome outcome;
    int status = 0;
    std::string location = {};              // expected Location (template); "" for none
    std::optional<std::string> body = {};   // expected body (template), or thePage
    std::string logged = {};                // a log line this request must add
};

const std::string upgradeRefused = "Bad Request\n";
const std::string noUpgradeToken =
    "Upgrade error: websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
const std::string badKey = "Upgrade error: websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                           "Base64 encoded value of 16-byte in length";

const Row rows[] = {
    // Long targets on each route and through each redirect.
    {"/ws with a long query", upgradeHead("/ws?q=@@"), "a", Outcome::upgradeLoad},
    {"/ws-count with a long query", upgradeHead("/ws-count?q=@@"), "a", Outcome::upgradeCount},
    {"the page with a long query", pageHead("/?q=@@"), "a", Outcome::reply, 200, "", std::string(thePage)},
    {"a long stray path", pageHead("/@@"), "a", Outcome::reply, 404, "", "404 page not found\n"},
    {"route redirect keeps a long query", pageHead("//ws?q=@@"), "a", Outcome::reply, 301, "/ws?q=@@",
     "<a href=\"/ws?q=@@\">Moved Permanently</a>.\n\n"},
    {"route redirect of a long path", pageHead("/@@ws-count"), "./", Outcome::reply, 301, "/ws-count",
     "<a href=\"/ws-count\">Moved Permanently</a>.\n\n"},
    {"route redirect escapes a long query", pageHead("/./?q=@@"), "<&>", Outcome::reply, 301, "/?q=@@",
     "<a href=\"/?q=##\">Moved Permanently</a>.\n\n"},
    {"index redirect keeps a long query", pageHead("/index.html?q=@@"), "a", Outcome::reply, 301, "./?q=@@", ""},
    {"index redirect of a long path", pageHead("/@@index.html"), "x/", Outcome::reply, 301, "./", ""},
    {"file redirect keeps a long query", pageHead("/index.html/?q=@@"), "a", Outcome::reply, 301,
     "../index.html?q=@@", ""},
    // Long values of every header a handler reads, and a long name.
    {"/ws with a long Connection list", upgradeHead("/ws", "Connection: Upgrade", "Connection: @@Upgrade"),
     "keep-alive, ", Outcome::upgradeLoad},
    {"/ws-count with a long Connection list",
     upgradeHead("/ws-count", "Connection: Upgrade", "Connection: @@Upgrade"), "keep-alive, ",
     Outcome::upgradeCount},
    {"/ws with a long Connection value that is no list",
     upgradeHead("/ws", "Connection: Upgrade", "Connection: Upgrade @@"), "x", Outcome::reply, 400, "",
     upgradeRefused, noUpgradeToken},
    {"/ws-count with a long Connection value that is no list",
     upgradeHead("/ws-count", "Connection: Upgrade", "Connection: Upgrade @@"), "x", Outcome::reply, 400, "",
     upgradeRefused, "Upgrade count error: websocket: the client is not using the websocket protocol"},
    {"a long Upgrade list", upgradeHead("/ws", "Upgrade: websocket", "Upgrade: @@websocket"), "h2c, ",
     Outcome::upgradeLoad},
    {"a long version list", upgradeHead("/ws", versionLine, "Sec-WebSocket-Version: @@13\r\n"), "8, ",
     Outcome::upgradeLoad},
    {"a long key", upgradeHead("/ws", keyLine, "Sec-WebSocket-Key: @@\r\n"), "A", Outcome::reply, 400, "",
     upgradeRefused, badKey},
    {"a long Origin", upgradeHead("/ws-count", keyLine, keyLine + "Origin: http://@@\r\n"), "a",
     Outcome::upgradeCount},
    {"a long If-Match list", pageHead("/", "If-Match: @@\"z\"\r\n"), "\"e\", ", Outcome::reply, 412, "", ""},
    {"a long If-None-Match list", pageHead("/", "If-None-Match: @@*\r\n"), "\"e\", ", Outcome::reply, 304},
    {"a long Range list", pageHead("/", "Range: bytes=@@0-0\r\n"), "0-0,", Outcome::reply, 200, "",
     std::string(thePage)},
    {"a long If-Range", pageHead("/", "Range: bytes=0-9\r\nIf-Range: @@\r\n"), "a", Outcome::reply, 200, "",
     std::string(thePage)},
    {"a long Expect", pageHead("/", "Expect: @@\r\n"), "a", Outcome::reply, 200, "", std::string(thePage)},
    {"a long header name", pageHead("/", "X-@@: v\r\n"), "n", Outcome::reply, 200, "", std::string(thePage)},
    {"a header near 1 MiB", pageHead("/", "X-Filler: @@\r\n"), "v", Outcome::reply, 200, "",
     std::string(thePage)},
};

// The long part of `row` for a request of about `size` bytes; 0 asks for the largest whole
// number of units that keeps the header block within the limit.
std::string longPartFor(const Row& row, std::size_t size)
{
    const std::size_t rest = row.head.size() - hole.size();
    const std::size_t units = (size != 0 ? size : headerLimit - rest) / row.unit.size();
    std::string part;
    part.reserve(units * row.unit.size());
    for (std::size_t i = 0; i < units; ++i)
        part += row.unit;
    return part;
}

// A close handshake, then the server's end of the connection: it has been uncounted by then.
void closeCleanly(RawClient& client)
{
    client.send(testsupport::maskedFrame(0x88, codeBytes(1000)));
    const Ending ending = readToEnd(client, patient(3s));
    EXPECT_EQ(hex(ending.bytes), hex(closeFrame(codeBytes(1000))));
    EXPECT_TRUE(ending.closed);
}

class LongRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bystanders_.start();
        RawClient client = RawClient::connect(bystanders_.port());
        client.send(pageHead("/"));
        page_ = client.readHttpResponse().body;
        ASSERT_FALSE(page_.empty());
    }

    void expectAnswered(const Row& row, const std::string& longPart)
    {
        const std::string head = expand(row.head, longPart);
        ASSERT_LE(head.size(), headerLimit);
        const std::string log = bystanders_.server().log();
        RawClient client = RawClient::connect(bystanders_.port());
        client.send(head);
        switch (row.outcome) {
        case Outcome::upgradeLoad:
            EXPECT_EQ(client.readExactly(switchingProtocols.size(), patient(10s)), switchingProtocols);
            expectPong(client, "long");
            closeCleanly(client);
            break;
        case Outcome::upgradeCount:
            EXPECT_EQ(client.readExactly(switchingProtocols.size(), patient(10s)), switchingProtocols);
            EXPECT_EQ(readCount(client, patient(3s)), Bystanders::count);
            closeCleanly(client);
            break;
        case Outcome::reply: {
            const auto response = client.readHttpResponse(false, patient(10s));
            EXPECT_EQ(response.status, row.status) << response.head.substr(0, 200);
            EXPECT_TRUE(response.header("Location").value_or("") == expand(row.location, longPart))
                << response.header("Location").value_or("(none)").substr(0, 200);
            if (row.body == std::string(thePage)) {
                EXPECT_TRUE(response.body == page_) << "not the page, " << response.body.size() << " bytes";
            } else if (row.body) {
                EXPECT_TRUE(response.body == expand(*row.body, longPart)) << response.body.substr(0, 200);
            }
            if (row.status == 400) {
                EXPECT_EQ(response.header("Sec-Websocket-Version").value_or(""), "13");
            }
            break;
        }
        }
        if (!row.logged.empty()) {
            const auto deadline = Clock::now() + patient(3s);
            while (occurrences(bystanders_.server().log(), row.logged) == occurrences(log, row.logged) &&
                   Clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(occurrences(bystanders_.server().log(), row.logged), occurrences(log, row.logged) + 1);
        }
        // Still served, and nothing else touched: the held connections answer, the count stands.
        ASSERT_FALSE(bystanders_.server().waitExit(std::chrono::milliseconds(0)).has_value())
            << bystanders_.server().log();
        RawClient fresh = upgraded(bystanders_.port(), "/ws-count");
        EXPECT_EQ(readCount(fresh, patient(3s)), Bystanders::count);
    }

    Bystanders bystanders_;
    std::string page_;
};

TEST_F(LongRequest, EachRouteAndHeaderIsAnsweredAsUsualWhateverTheLengthOfOnePart)
{
    for (const Row& row : rows) {
        for (std::size_t size : {std::size_t{70'000}, std::size_t{500'000}, std::size_t{0}}) {
            const std::string longPart = longPartFor(row, size);
            SCOPED_TRACE(std::string(row.name) + ", long part of " + std::to_string(longPart.size()) + " bytes");
            expectAnswered(row, longPart);
            if (HasFatalFailure())
                return;
        }
    }
    bystanders_.expectUnharmed();
}

// The limit is on the whole block, to the byte: a block of exactly 1 MiB is served, one byte
// more is refused with 431 and the end of that connection.
TEST_F(LongRequest, TheHeaderBlockLimitIsExact)
{
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"long value", pageHead("/", "X-Filler: @@\r\n")},
        {"long query", pageHead("/?q=@@")},
        {"long value after many fields", pageHead("/", "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nX-Filler: @@\r\n")},
        // The parser refuses the Connection value first; the block is judged whole.
        {"long value after a Connection value that is no list",
         pageHead("/", "Connection: keep-alive foo\r\nX-Filler: @@\r\n")},
    };
    for (const Case& c : cases) {
        const std::size_t room = headerLimit - (c.head.size() - hole.size());
        for (std::size_t over : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (over ? ", one byte over" : ", exactly at the limit"));
            const std::string head = expand(c.head, std::string(room + over, 'v'));
            ASSERT_EQ(head.size(), headerLimit + over);
            RawClient client = RawClient::connect(bystanders_.port());
            client.trySend(head); // refused, the server may close while the tail is on its way
            const auto response = client.readHttpResponse(false, patient(10s));
            if (over) {
                EXPECT_EQ(response.status, 431);
                EXPECT_TRUE(client.waitClosed(patient(3s)));
            } else {
                EXPECT_EQ(response.status, 200);
                EXPECT_TRUE(response.body == page_);
            }
        }
    }
    bystanders_.expectUnharmed();
}

} // namespace
