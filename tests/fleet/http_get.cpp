// HAProxy answers even HTTP/1.0 with a chunked body, so chunks are decoded here.
#include "fleet/http_get.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "wire/endpoints/endpoint_client.hpp"

namespace fleettest {
namespace {

// The data of a chunked body: hex size, CRLF, data, CRLF, ... up to the zero-size chunk.
std::optional<std::string> decodeChunks(std::string_view body)
{
    // For "5\r\nhello\r\n0\r\n\r\n" the first lineEnd is 1, so the chunk takes 1 + 2 + 5 + 2 = 10
    // bytes; the five that remain are the zero-size chunk, which ends the loop with "hello".
    std::string data;
    for (int chunks = 0; chunks < 100'000; ++chunks) {
        const auto lineEnd = body.find("\r\n");
        if (lineEnd == std::string_view::npos)
            return std::nullopt;
        char* end = nullptr;
        const std::string sizeText(body.substr(0, lineEnd));
        // Parsing stops at the first character that is not a hex digit, so an extension after the
        // size is ignored; a line with no digits leaves `end` at its start and is rejected below.
        const unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
        if (end == sizeText.c_str() || body.size() < lineEnd + 2 + size + 2)
            return std::nullopt;
        if (size == 0)
            return data;
        data.append(body.substr(lineEnd + 2, size));
        body.remove_prefix(lineEnd + 2 + size + 2);
    }
    return std::nullopt;
}

} // namespace

// The status is set last, so every early return leaves it 0 with an empty body, and callers need
// to test only the status.
HttpReply httpGet(std::uint16_t port, std::string_view target, std::chrono::milliseconds timeout)
{
    HttpReply reply;
    auto client = testsupport::RawClient::tryConnect(port);
    if (!client || !client->trySend("GET " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        return reply;
    const endpoints::Ending ending = endpoints::readToEnd(*client, timeout);
    const auto headEnd = ending.bytes.find("\r\n\r\n");
    // Without the close the body might be cut short, so a timeout counts as no reply. Twelve bytes
    // is the length of "HTTP/1.1 200", enough for the status code read at offset 9.
    if (!ending.closed || !ending.bytes.starts_with("HTTP/1.") || ending.bytes.size() < 12 ||
        headEnd == std::string::npos)
        return reply;
    // The last header's own CRLF is kept, so the search for a whole line between two CRLFs also
    // finds a header that comes last.
    std::string head = ending.bytes.substr(0, headEnd + 2);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view body = std::string_view(ending.bytes).substr(headEnd + 4);
    if (head.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos) {
        reply.body = body;
    } else if (auto data = decodeChunks(body)) {
        reply.body = std::move(*data);
    } else {
        return reply;
    }
    reply.status = std::atoi(ending.bytes.c_str() + 9);
    return reply;
}

std::string percentEncode(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // As unsigned, a byte of 0x80 or more gives table indexes from 0 to 15 rather than
        // negative ones. For example '{' is 0x7B and becomes "%7B".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        }
    }
    return out;
}

} // namespace fleettest
