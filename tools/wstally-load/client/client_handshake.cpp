// Keys come from a splitmix64 mix of the seed and the connection index; accept values from
// the server library's own acceptValue().
#include "client/client_handshake.hpp"

#include <sys/random.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>

#include "websocket/handshake.hpp"

namespace wsload {
namespace {

// Makes handshake keys, validates -H options, writes the GET request and judges the server's
// answer. A caller passes the key from keyFor() to upgradeRequest(), collects bytes until
// findHeadEnd() is non-zero, then hands that head and the same key to checkUpgradeResponse().
// Problems come back as text, and missingPathHint() supplies a suffix for it. Nothing is stored
// between calls: the seed and the index are enough to compute a key again.
std::uint64_t mix(std::uint64_t value)
{
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal is given no end for `b` and would read past
    // a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool switchesProtocols(std::string_view head)
{
    const std::string_view statusLine = head.substr(0, head.find("\r\n"));
    // The bare form allows for a missing reason phrase; the trailing space in the other keeps a
    // status such as "1011" from matching.
    return statusLine == "HTTP/1.1 101" || statusLine.starts_with("HTTP/1.1 101 ");
}

} // namespace

KeySeed makeKeySeed()
{
    KeySeed seed;
    std::array<std::uint64_t, 2> words{};
    if (::getrandom(words.data(), sizeof words, 0) != static_cast<ssize_t>(sizeof words))
        words[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed.high = words[0];
    seed.low = words[1];
    return seed;
}

std::string keyFor(const KeySeed& seed, std::uint64_t index)
{
    // Each step of mix() can be undone, so two indexes under one seed never give the same words,
    // and the keys differ.
    const std::uint64_t words[2] = {mix(seed.high ^ mix(index)), mix(seed.low + index)};
    unsigned char raw[16];
    std::memcpy(raw, words, sizeof raw);
    // 16 bytes encode to 24 characters, and EVP_EncodeBlock() adds a terminating NUL, hence 25.
    unsigned char encoded[25] = {};
    EVP_EncodeBlock(encoded, raw, sizeof raw);
    return std::string(reinterpret_cast<const char*>(encoded), 24);
}

Outcome<std::string> headerLine(std::string_view option)
{
    const auto colon = option.find(':');
    const std::string quoted = "\"" + std::string(option) + "\"";
    if (colon == std::string_view::npos || colon == 0)
        return Failure{"invalid header " + quoted + " for -H: want \"Name: value\""};
    const std::string_view name = option.substr(0, colon);
    // Blanks around the value go, and the line is put together again below: "X-A:1" and "X-A:  1 "
    // both become "X-A: 1". The name isn't trimmed, so "X-A : 1" fails the token check.
    const std::string_view value = trimmed(option.substr(colon + 1));
    const auto isTokenChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    if (!std::all_of(name.begin(), name.end(), isTokenChar))
        return Failure{"invalid header name in " + quoted + " for -H"};
    // CR and LF fall under this test, so a value can't end its line and start another header. The
    // cast keeps bytes from 0x80 up from counting as negative, and they pass.
    if (std::any_of(value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }))
        return Failure{"invalid character in the value of " + quoted + " for -H"};
    // The comparison ignores case, so "upgrade" is refused as well. Host isn't in the list: it may
    // be given, and RequestExtras::hostGiven then has to be set.
    for (std::string_view reserved : {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                      "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"})
        if (equalsIgnoringCase(name, reserved))
            return Failure{"-H cannot set " + std::string(reserved) + ": the handshake sets it" +
                           (equalsIgnoringCase(name, "Sec-WebSocket-Protocol") ? " (use --subprotocol)" : "")};
    return std::string(name) + ": " + std::string(value) + "\r\n";
}

std::string upgradeRequest(const Endpoint& endpoint, std::string_view key, const RequestExtras& extras)
{
    std::string request;
    request.reserve(192 + endpoint.path.size() + extras.headers.size());
    request += "GET ";
    request += endpoint.path;
    request += " HTTP/1.1\r\n";
    // With hostGiven set, the Host line is expected among extras.headers; writing the URL's too
    // would send the header twice.
    if (!extras.hostGiven) {
        request += "Host: ";
        request += endpoint.hostPort();
        request += "\r\n";
    }
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    request += key;
    request += "\r\nSec-WebSocket-Version: 13\r\n";
    if (!extras.subprotocol.empty()) {
        request += "Sec-WebSocket-Protocol: ";
        request += extras.subprotocol;
        request += "\r\n";
    }
    // These lines bring their own "\r\n", so the one appended next is the blank line that ends the
    // request.
    request += extras.headers;
    request += "\r\n";
    return request;
}

std::size_t findHeadEnd(std::string_view received)
{
    const auto end = received.find("\r\n\r\n");
    // 0 can't be a real offset, since a complete head has at least the 4 bytes searched for. A
    // blank line found at 100 gives 104.
    return end == std::string_view::npos ? 0 : end + 4;
}

std::string checkUpgradeResponse(std::string_view head, std::string_view key, std::string_view subprotocol)
{
    const auto statusEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, statusEnd);
    if (!switchesProtocols(head))
        return "server answered \"" + std::string(statusLine.substr(0, 80)) + "\", not 101 Switching Protocols";
    // Counts on a "\r\n" after the status line, which a head cut at findHeadEnd() has.
    std::string_view rest = head.substr(statusEnd + 2);
    bool accepted = false;
    // Bounded by the head's length: each pass removes one line.
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        const auto lineEnd = rest.find("\r\n");
        const std::string_view line = rest.substr(0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Sec-WebSocket-Accept")) {
            // A wrong value ends the check at once, so if the header is repeated, each one has to
            // match.
            if (value != websocket::acceptValue(key))
                return "wrong Sec-WebSocket-Accept value";
            accepted = true;
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Protocol") && value != subprotocol) {
            // Reached only when the server names a subprotocol other than the one asked for;
            // leaving the header out is accepted. The quoted value is cut to 80 characters to keep
            // the message short.
            return "server chose subprotocol \"" + std::string(value.substr(0, 80)) + "\"" +
                   (subprotocol.empty() ? ", none was asked for" : ", not \"" + std::string(subprotocol) + "\"");
        }
    }
    return accepted ? std::string() : "no Sec-WebSocket-Accept header in the 101 response";
}

std::string missingPathHint(std::string_view head, const Endpoint& endpoint, std::string_view wstallyPath)
{
    const auto query = endpoint.path.find('?');
    // Only the part before '?' is compared, so "/?n=5" counts as having no path. A 101 answer gets
    // no hint, as the path was then accepted.
    if (std::string_view(endpoint.path).substr(0, query) != "/" || switchesProtocols(head))
        return {};
    Endpoint suggested = endpoint;
    // The query is carried over: "/?n=5" with "/ws" as wstallyPath becomes "/ws?n=5".
    suggested.path = std::string(wstallyPath) + (query == std::string::npos ? "" : endpoint.path.substr(query));
    return " (the URL has no path: for wstally, " + suggested.url() + ")";
}

} // namespace wsload
