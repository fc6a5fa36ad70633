// Decides whether an upgrade request is a WebSocket opening handshake (RFC 6455 4.2.1)
// and builds the 101 response that accepts it.
#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string>

namespace websocket {
namespace {

// RFC 6455 fixes this text. The client appends it to the key it sent and hashes the same way, so
// any change here makes clients reject the 101 response.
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

// Handles ASCII letters only and ignores the locale, unlike std::tolower; other bytes pass
// unchanged.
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

// In "keep-alive, Upgrade" the first token ends at the comma at index 10 and does not match
// "upgrade"; pos steps over the comma, the blank is skipped and the second token matches. An empty
// element ends the search, so "a,,upgrade" has no match.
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
        // Tested before the comparison, so a token with other text behind it, as in
        // "websocket/13", does not count as a match.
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

constexpr std::size_t acceptValueSize = 28; // 20 bytes of digest in Base64

// OpenSSL 3's one-shot SHA1() looks the algorithm up and makes a digest context on every
// call: half the instructions of a handshake. Each thread keeps one context, made once.
class Sha1 {
public:
    // Either call can return null; digest() tests for that on each use, and the OpenSSL free
    // functions accept null.
    Sha1() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), context_(EVP_MD_CTX_new()) {}
    ~Sha1()
    {
        EVP_MD_CTX_free(context_);
        EVP_MD_free(md_);
    }
    // A copy would free the same two pointers a second time.
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    // SHA-1 of `first` followed by `second`.
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest(std::string_view first, std::string_view second)
    {
        std::array<unsigned char, SHA_DIGEST_LENGTH> out{};
        // EVP_DigestInit_ex starts the context afresh, so nothing of an earlier key gets into this
        // digest. A failure at any step falls through to the one-shot call, which overwrites
        // whatever is in out.
        if (md_ != nullptr && context_ != nullptr && EVP_DigestInit_ex(context_, md_, nullptr) == 1 &&
            EVP_DigestUpdate(context_, first.data(), first.size()) == 1 &&
            EVP_DigestUpdate(context_, second.data(), second.size()) == 1 &&
            EVP_DigestFinal_ex(context_, out.data(), nullptr) == 1)
            return out;
        // No context to be had: the one-shot call, which makes its own.
        std::string input(first);
        input.append(second);
        SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
        return out;
    }

private:
    EVP_MD* md_;
    EVP_MD_CTX* context_;
};

// The accept value of `key`, and a NUL: 29 bytes at `out`.
void writeAcceptValue(std::string_view key, char* out)
{
    // An EVP context must not be used by two threads at once; with one per thread no lock is
    // needed.
    thread_local Sha1 sha1;
    const auto digest = sha1.digest(key, keyGuid);
    // 20 bytes make six full 3-byte groups and one of two bytes: 7 * 4 = 28 characters, the last
    // of them "=".
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest.data(), static_cast<int>(digest.size()));
}

} // namespace

bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token)
{
    for (const http::Request::Field field : request) {
        // A value that valueHasToken gives up on does not end the search: a later field of the
        // same name can still match.
        if (http::equalsIgnoringCase(field.name, name) && valueHasToken(field.value, token)) {
            return true;
        }
    }
    return false;
}

// The length is tested first so that substr(22) stays in range; an empty key fails there.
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

// The order decides which refusal a request with several faults gets: a POST without the "upgrade"
// token gets 400, not 405. Nothing is sent here; upgrade() sends the reply.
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
    std::array<char, acceptValueSize + 1> encoded;
    writeAcceptValue(key, encoded.data());
    return std::string(encoded.data(), acceptValueSize);
}

SwitchingProtocols switchingProtocolsResponse(std::string_view key)
{
    constexpr std::string_view head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    constexpr std::string_view tail = "\r\n\r\n";
    // Ties the three lengths to the size of SwitchingProtocols::bytes: 97 + 28 + 4 = 129. The
    // std::copy calls below check no bounds, so a changed header text must change the array too.
    static_assert(head.size() + acceptValueSize + tail.size() == 129);
    SwitchingProtocols response;
    char* out = std::copy(head.begin(), head.end(), response.bytes.data());
    std::array<char, acceptValueSize + 1> encoded; // EVP_EncodeBlock ends it with a NUL
    writeAcceptValue(key, encoded.data());
    out = std::copy(encoded.begin(), encoded.begin() + acceptValueSize, out);
    std::copy(tail.begin(), tail.end(), out);
    return response;
}

} // namespace websocket
