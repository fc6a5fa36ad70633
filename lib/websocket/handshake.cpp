// Decides whether an upgrade request is a WebSocket opening handshake (RFC 6455 4.2.1)
// and builds the 101 response that accepts it.
#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace websocket {
namespace {

constexpr std::string_view keyGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isSpaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}

// RFC 7230 3.2.6 tchar.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char toLowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool valueHasToken(std::string_view value, std::string_view token)
{
    std::size_t pos = 0;
    const auto skipBlanks = [&] {
        while (pos < value.size() && isSpaceOrTab(value[pos])) {
            ++pos;
        }
    };
    for (;;) {
        skipBlanks();
        const std::size_t start = pos;
        while (pos < value.size() && isTokenChar(value[pos])) {
            ++pos;
        }
        if (pos == start) {
            return false;
        }
        const std::string_view candidate = value.substr(start, pos - start);
        skipBlanks();
        if (pos < value.size() && value[pos] != ',') {
            return false;
        }
        if (equalsIgnoringAsciiCase(candidate, token)) {
            return true;
        }
        if (pos == value.size()) {
            return false;
        }
        ++pos;
    }
}

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token)
{
    for (const http::Request::Field field : request) {
        if (http::equalsIgnoringCase(field.name, name) && valueHasToken(field.value, token)) {
            return true;
        }
    }
    return false;
}

bool isValidKey(std::string_view key)
{
    // 16 bytes are five whole 3-byte groups plus one byte: 20 + 2 characters, then "==".
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    for (std::size_t i = 0; i < 22; ++i) {
        if (!isBase64Char(key[i])) {
            return false;
        }
    }
    return true;
}

std::optional<Refusal> checkUpgradeRequest(const http::Request& request)
{
    if (!headerHasToken(request, "Connection", "upgrade")) {
        return Refusal{400, UpgradeError::noUpgradeToken};
    }
    if (!headerHasToken(request, "Upgrade", "websocket")) {
        return Refusal{400, UpgradeError::noWebsocketToken};
    }
    if (request.methodString() != "GET") {
        return Refusal{405, UpgradeError::methodNotGet};
    }
    if (!headerHasToken(request, "Sec-Websocket-Version", "13")) {
        return Refusal{400, UpgradeError::unsupportedVersion};
    }
    if (!isValidKey(request.value("Sec-Websocket-Key"))) { // "" when there is none
        return Refusal{400, UpgradeError::badKey};
    }
    return std::nullopt;
}

std::string acceptValue(std::string_view key)
{
    std::string input;
    input.reserve(key.size() + keyGuid.size());
    input.append(key);
    input.append(keyGuid);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    // 20 bytes encode to 28 characters; EVP_EncodeBlock also writes a terminating NUL.
    std::array<unsigned char, 29> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

std::string switchingProtocolsResponse(std::string_view key)
{
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    response += acceptValue(key);
    response += "\r\n\r\n";
    return response;
}

} // namespace websocket
