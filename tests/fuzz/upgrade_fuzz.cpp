// The opening-handshake checks on requests built from the input, against a plain
// re-statement of the same rules.
//
// Input: lines split at '\n'. The first line is the method; every other line is a header,
// "Name: value" (no colon: the whole line is the name and the value is empty).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "http/request.hpp"
#include "websocket/handshake.hpp"

namespace {

using websocket::UpgradeError;

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

bool isTokenChar(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F)
        return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// A value is read as comma-separated elements, left to right; the token is found when an
// element equals it, and the search gives up at the first element that is not one token.
bool valueHasToken(std::string_view value, std::string_view token)
{
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view element = fuzzcheck::trimBlanks(value.substr(0, comma));
        if (element.empty())
            return false;
        for (char c : element)
            if (!isTokenChar(c))
                return false;
        if (sameIgnoringCase(element, token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

bool hasToken(const http::Request& request, std::string_view name, std::string_view token)
{
    for (const http::Request::Field field : request)
        if (sameIgnoringCase(field.name, name) && valueHasToken(field.value, token))
            return true;
    return false;
}

// Standard Base64 with padding that decodes to exactly 16 bytes; the unused low bits of the
// last character are not looked at.
bool isKey(std::string_view key)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (key.size() % 4 != 0 || key.empty())
        return false;
    std::size_t padding = 0;
    while (padding < 2 && key[key.size() - 1 - padding] == '=')
        ++padding;
    for (std::size_t i = 0; i < key.size() - padding; ++i)
        if (alphabet.find(key[i]) == std::string_view::npos)
            return false;
    const std::size_t bytes = key.size() / 4 * 3 - padding;
    return bytes == 16;
}

std::optional<UpgradeError> expectedRefusal(const http::Request& request)
{
    if (!hasToken(request, "Connection", "upgrade"))
        return UpgradeError::noUpgradeToken;
    if (!hasToken(request, "Upgrade", "websocket"))
        return UpgradeError::noWebsocketToken;
    if (request.methodString() != "GET")
        return UpgradeError::methodNotGet;
    if (!hasToken(request, "Sec-WebSocket-Version", "13"))
        return UpgradeError::unsupportedVersion;
    for (const http::Request::Field field : request)
        if (sameIgnoringCase(field.name, "Sec-WebSocket-Key"))
            return isKey(field.value) ? std::nullopt : std::optional(UpgradeError::badKey);
    return UpgradeError::badKey;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> lines = fuzzcheck::splitLines(text);

    http::Request request(lines.front(), "/ws", 11);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        if (name.empty())
            continue;
        request.appendField(name, value);
    }

    const std::optional<websocket::Refusal> refusal = websocket::checkUpgradeRequest(request);
    const std::optional<UpgradeError> expected = expectedRefusal(request);
    FUZZ_CHECK(refusal.has_value() == expected.has_value());
    if (refusal) {
        FUZZ_CHECK(refusal->error == *expected);
        FUZZ_CHECK(refusal->status == (refusal->error == UpgradeError::methodNotGet ? 405u : 400u));
        FUZZ_CHECK(!websocket::make_error_code(refusal->error).message().empty());
    } else {
        const std::string_view key = request.value("Sec-WebSocket-Key");
        FUZZ_CHECK(websocket::acceptValue(key).size() == 28);
        FUZZ_CHECK(websocket::switchingProtocolsResponse(key).view().ends_with(websocket::acceptValue(key) + "\r\n\r\n"));
    }

    // Each header's own value as a key, and as a token searched under the first few names
    // (all pairs of all headers would make long inputs slow for nothing).
    std::size_t checked = 0;
    for (const http::Request::Field field : request) {
        FUZZ_CHECK(websocket::isValidKey(field.value) == isKey(field.value));
        if (++checked > 16)
            continue;
        std::size_t names = 0;
        for (const http::Request::Field other : request) {
            if (++names > 16)
                break;
            FUZZ_CHECK(websocket::headerHasToken(request, other.name, field.value) ==
                       hasToken(request, other.name, field.value));
        }
    }
    FUZZ_CHECK(websocket::isValidKey(text) == isKey(text));
    return 0;
}
