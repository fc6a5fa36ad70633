// Tests of the opening handshake: token search in header lists, key validation, the order
// of the request checks, the accept value and the 101 response.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "websocket/handshake.hpp"

namespace websocket {
namespace {

// Checks the handshake from its smallest rule to the finished response, with one sample key shared
// by the tests. headerHasToken and isValidKey are tested alone first, then checkUpgradeRequest,
// whose rows each alter a fresh valid request from makeUpgradeRequest. The error texts and the
// accept value follow, and the last test compares the whole 101 response for the same key. Most
// tests walk a table and put the row in a trace, so a failure names its input.
constexpr std::string_view rfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(HeaderHasToken, SearchesEveryValue)
{
    struct Case {
        std::vector<std::string_view> values;  // one per header line
        std::string_view token;
        bool expected;
    };
    // Letter case and the spaces or tabs around an element do not matter, but the element must
    // match whole. A malformed or empty element ends the search of its own header line, even if
    // the token follows: "foo bar, upgrade" fails. The next line is still searched, so "foo bar"
    // and "upgrade" on two lines succeed.
    const Case cases[] = {
        {{"upgrade"}, "upgrade", true},
        {{"Upgrade"}, "upgrade", true},
        {{"UPGRADE"}, "upgrade", true},
        {{"keep-alive, Upgrade"}, "upgrade", true},
        {{"keep-alive,Upgrade"}, "upgrade", true},
        {{" \tupgrade\t "}, "upgrade", true},
        {{"upgrade , keep-alive"}, "upgrade", true},
        {{"keep-alive", "upgrade"}, "upgrade", true},
        {{"upgrade foo"}, "upgrade", false},
        {{"foo bar, upgrade"}, "upgrade", false},
        {{"foo bar", "upgrade"}, "upgrade", true},
        {{"keep-alive, , upgrade"}, "upgrade", false},
        {{", upgrade"}, "upgrade", false},
        {{"keep-alive;q=1, upgrade"}, "upgrade", false},
        {{"upgrades"}, "upgrade", false},
        {{"keep-alive"}, "upgrade", false},
        {{""}, "upgrade", false},
        {{}, "upgrade", false},
        {{"8, 13"}, "13", true},
        {{"8"}, "13", false},
        {{"13"}, "13", true},
        {{"websocket"}, "websocket", true},
        {{"WebSocket"}, "websocket", true},
        {{"h2c, websocket"}, "websocket", true},
    };
    for (const Case& c : cases) {
        http::Request headers("GET", "/", 11);
        std::string trace = std::string(c.token) + " in";
        for (const std::string_view value : c.values) {
            // Appending keeps earlier lines of the same name, so each value becomes its own header
            // line. An empty list leaves the header absent.
            headers.appendField("X-List", value);
            trace += " [" + std::string(value) + "]";
        }
        SCOPED_TRACE(trace);
        // The name is given in lower case while the field was added as "X-List", so this also
        // relies on names being matched without regard to case.
        EXPECT_EQ(headerHasToken(headers, "x-list", c.token), c.expected);
    }
}

TEST(IsValidKey, AcceptsOnlySixteenPaddedBase64Bytes)
{
    struct Case {
        std::string_view key;
        bool expected;
    };
    // Sixteen bytes take 22 Base64 characters and two "=", 24 in all. Length alone is not enough:
    // the 17-byte row also has 24 characters, but a single "=". The key ending in "//==" is
    // accepted although its last character sets bits beyond the sixteenth byte. Spaces around the
    // key are not trimmed.
    const Case cases[] = {
        {rfcKey, true},
        {"++++++++++++++++++++//==", true},
        {"dGhlIHNhbXBsZSBub25j", false},      // 15 bytes
        {"dGhlIHNhbXBsZSBub25jZQA=", false},  // 17 bytes
        {"dGhlIHNhbXBsZSBub25jZ*==", false},
        {"dGhlIHNhbXBsZSBub25jZ-==", false},  // URL-safe alphabet
        {"dGhlIHNhbXBsZSBub25jZQ", false},    // padding left out
        {"dGhlIHNhbXBsZSBub25jZQ=", false},
        {"dGhlIHNhbXBsZSBub25jZ===", false},
        {" dGhlIHNhbXBsZSBub25jZQ==", false},
        {"dGhlIHNhbXBsZSBub25jZQ== ", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(isValidKey(c.key), c.expected);
    }
}

// Passes each check as it stands, so a refusal in the table below comes from the row's change
// alone.
http::Request makeUpgradeRequest()
{
    http::Request request("GET", "/ws", 11);
    request.appendField("Host", "localhost");
    request.appendField("Connection", "Upgrade");
    request.appendField("Upgrade", "websocket");
    request.appendField("Sec-WebSocket-Version", "13");
    request.appendField("Sec-WebSocket-Key", rfcKey);
    return request;
}

TEST(CheckUpgradeRequest, RefusesWithTheFirstFailingRule)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(http::Request&);
        // Empty means that the request is accepted.
        std::optional<Refusal> expected;
    };
    const Refusal noUpgrade{400, UpgradeError::noUpgradeToken};
    const Refusal noWebsocket{400, UpgradeError::noWebsocketToken};
    // The method is the only rule here answered with 405; the others give 400.
    const Refusal notGet{405, UpgradeError::methodNotGet};
    const Refusal badVersion{400, UpgradeError::unsupportedVersion};
    const Refusal badKey{400, UpgradeError::badKey};
    // Rows that break two rules fix the order: the Connection token comes before the method, the
    // method before the version, and the version before the key. The version is searched as a
    // list, so "8, 13" passes, while the method is compared exactly and "get" is refused. With two
    // key lines the first decides, whether the second is good or bad.
    const Case cases[] = {
        {"unchanged", [](http::Request&) {}, std::nullopt},
        {"connection list", [](http::Request& r) { r.setField("Connection", "keep-alive, Upgrade"); }, std::nullopt},
        {"connection lowercase", [](http::Request& r) { r.setField("connection", "upgrade"); }, std::nullopt},
        {"origin", [](http::Request& r) { r.setField("Origin", "http://elsewhere.example"); }, std::nullopt},
        {"no connection", [](http::Request& r) { r.eraseFields("Connection"); }, noUpgrade},
        {"connection keep-alive", [](http::Request& r) { r.setField("Connection", "keep-alive"); }, noUpgrade},
        {"connection upgrade foo", [](http::Request& r) { r.setField("Connection", "upgrade foo"); }, noUpgrade},
        {"no upgrade", [](http::Request& r) { r.eraseFields("Upgrade"); }, noWebsocket},
        {"upgrade h2c", [](http::Request& r) { r.setField("Upgrade", "h2c"); }, noWebsocket},
        {"post", [](http::Request& r) { r.setMethod("POST"); }, notGet},
        {"lowercase get", [](http::Request& r) { r.setMethod("get"); }, notGet},
        {"post without connection",
         [](http::Request& r) {
             // Two rules are broken on purpose: the answer must name the missing token, not the
             // method.
             r.setMethod("POST");
             r.eraseFields("Connection");
         },
         noUpgrade},
        {"post with version 8",
         [](http::Request& r) {
             r.setMethod("POST");
             r.setField("Sec-WebSocket-Version", "8");
         },
         notGet},
        {"version list", [](http::Request& r) { r.setField("Sec-WebSocket-Version", "8, 13"); }, std::nullopt},
        {"version 8", [](http::Request& r) { r.setField("Sec-WebSocket-Version", "8"); }, badVersion},
        {"no version", [](http::Request& r) { r.eraseFields("Sec-WebSocket-Version"); }, badVersion},
        {"version 8 and no key",
         [](http::Request& r) {
             // Either fault alone would be refused, so only the order of the checks decides which
             // error is reported.
             r.setField("Sec-WebSocket-Version", "8");
             r.eraseFields("Sec-WebSocket-Key");
         },
         badVersion},
        {"no key", [](http::Request& r) { r.eraseFields("Sec-WebSocket-Key"); }, badKey},
        {"short key", [](http::Request& r) { r.setField("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"); }, badKey},
        {"second key invalid", [](http::Request& r) { r.appendField("Sec-WebSocket-Key", "x"); }, std::nullopt},
        {"first key invalid",
         [](http::Request& r) {
             // Setting replaces the valid key and appending adds it back as a second line, which
             // must not rescue the request.
             r.setField("Sec-WebSocket-Key", "x");
             r.appendField("Sec-WebSocket-Key", rfcKey);
         },
         badKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, since the change edits it in place.
        http::Request request = makeUpgradeRequest();
        c.change(request);
        const std::optional<Refusal> refusal = checkUpgradeRequest(request);
        // Fatal, because the lines below read c.expected whenever there is a refusal. A mismatch
        // ends the test, and later rows do not run.
        ASSERT_EQ(refusal.has_value(), c.expected.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->status, c.expected->status);
            EXPECT_EQ(refusal->error, c.expected->error);
        }
    }
}

TEST(UpgradeError, HasTheRefusalTexts)
{
    struct Case {
        UpgradeError error;
        std::string_view text;
    };
    // The texts are compared exactly, letter case included, so rewording one means changing its
    // row too.
    const Case cases[] = {
        {UpgradeError::noUpgradeToken,
         "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
        {UpgradeError::noWebsocketToken,
         "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"},
        {UpgradeError::methodNotGet, "websocket: the client is not using the websocket protocol: request method is not GET"},
        {UpgradeError::unsupportedVersion,
         "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        {UpgradeError::badKey,
         "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
         "length"},
        {UpgradeError::dataBeforeHandshake, "websocket: client sent data before handshake is complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        // Relies on the implicit conversion from the enum to error_code, which also attaches the
        // category.
        const boost::system::error_code code = c.error;
        // Compares addresses: the conversion has to use the one category object that
        // upgradeErrorCategory returns.
        EXPECT_EQ(&code.category(), &upgradeErrorCategory());
        EXPECT_EQ(code.message(), c.text);
    }
}

TEST(AcceptValue, MatchesTheRfcExample)
{
    // The result is the Base64 form of a 20-byte SHA-1 digest, so it has 28 characters whatever
    // the key.
    EXPECT_EQ(acceptValue(rfcKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(SwitchingProtocolsResponse, IsTheExactBytes)
{
    // The view is copied in the same expression, while the returned response is sure to exist.
    const std::string response(switchingProtocolsResponse(rfcKey).view());
    EXPECT_EQ(response,
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "\r\n");
    // 34 + 20 + 21 + 52 bytes for the four lines and 2 for the blank one. As the accept value has
    // a fixed length, the size is the same for other keys.
    EXPECT_EQ(response.size(), 129u);
}

} // namespace
} // namespace websocket
