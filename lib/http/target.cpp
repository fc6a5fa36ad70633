/*
 * Breaks raw request text into usable pieces and holds no state between calls. splitTarget() and
 * trim() return views into their argument, which the caller must keep alive, while decodePercent()
 * and escapeHtml() build new strings. Decoding belongs after splitting: an escaped "?" (%3F) in a
 * path must not be taken for the start of the query.
 */
#include "http/target.hpp"

namespace http {
namespace {

// Gives 0 to 15, or -1 for anything else; decodePercent() tests the sign to reject bad digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<TargetParts> splitTarget(std::string_view target, bool isConnect)
{
    std::string_view rest = target;
    if (rest.empty())
        return std::nullopt;
    if (rest.front() != '/') {
        auto scheme = rest.find("://");
        if (scheme != std::string_view::npos && scheme > 0) {
            auto pathStart = rest.find_first_of("/?", scheme + 3);
            rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
        } else if (isConnect) {
            return TargetParts{};
        } else {
            return std::nullopt;
        }
    }
    auto question = rest.find('?');
    if (question == std::string_view::npos)
        return TargetParts{rest, {}};
    return TargetParts{rest.substr(0, question), rest.substr(question + 1)};
}

std::optional<std::string> decodePercent(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie within the text: at i = 0, "%4" (size 2) fails and "%41" (size 3)
        // passes.
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Steps over both digits, so decoded output is not decoded again: "%2541" gives "%41".
        i += 2;
    }
    return out;
}

std::string_view trim(std::string_view text, std::string_view characters)
{
    auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string escapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '"': out += "&#34;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

} // namespace http
