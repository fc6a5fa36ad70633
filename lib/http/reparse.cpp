#include "http/reparse.hpp"

#include <string>
#include <vector>

#include "http/target.hpp"

namespace http {
namespace {

bool isConnectionName(std::string_view name)
{
    return equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Proxy-Connection");
}

// What a field value may hold: visible characters, obs-text, spaces and tabs.
bool isFieldValueText(std::string_view value)
{
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte == 0x7F))
            return false;
    }
    return true;
}

// `header` with every line break that a space or tab follows turned into two spaces.
std::string unfold(std::string_view header)
{
    std::string out(header);
    for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2)) {
        if (at + 2 < out.size() && (out[at + 2] == ' ' || out[at + 2] == '\t'))
            out.replace(at, 2, "  ");
    }
    return out;
}

} // namespace

bool reparseLeniently(RequestState& state, std::size_t parsedBytes)
{
    const Request& parsedSoFar = state.parser->request();
    if (parsedSoFar.methodString().empty())
        return false; // not even the request line: nothing to be lenient about
    const auto data = state.buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos || parsedBytes + headerEnd + 4 > headerLimit)
        return false;
    const std::string_view header = bytes.substr(0, headerEnd + 4); // the fields still unparsed

    // The parser has consumed the request line and the fields before the one it refused;
    // they are in its Request. Write them out again ahead of the rest of the block.
    std::string rewritten;
    rewritten.reserve(header.size() + 512);
    rewritten.append(parsedSoFar.methodString());
    rewritten.push_back(' ');
    rewritten.append(parsedSoFar.target());
    rewritten.append(" HTTP/");
    rewritten.append(std::to_string(parsedSoFar.version() / 10) + "." + std::to_string(parsedSoFar.version() % 10));
    rewritten.append("\r\n");
    std::vector<std::string> saved; // every Connection value, in order
    for (const Request::Field field : parsedSoFar) {
        rewritten.append(field.name);
        rewritten.append(": ");
        if (isConnectionName(field.name))
            saved.emplace_back(field.value);
        else
            rewritten.append(field.value);
        rewritten.append("\r\n");
    }
    const std::string rest = unfold(header);
    std::size_t lineStart = 0;
    while (lineStart < rest.size()) {
        const std::size_t lineEnd = rest.find("\r\n", lineStart);
        const std::string_view line = std::string_view(rest).substr(lineStart, lineEnd + 2 - lineStart);
        lineStart = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && isConnectionName(line.substr(0, colon))) {
            const std::string_view value = trim(line.substr(colon + 1, line.size() - colon - 3));
            if (!isFieldValueText(value))
                return false; // as malformed here as in any other header
            saved.emplace_back(value);
            rewritten.append(line.substr(0, colon + 1));
            rewritten.append("\r\n");
            continue;
        }
        rewritten.append(line);
    }

    auto& parser = state.parser.emplace();
    // The block has passed the size limit once; written out again it may differ by a few
    // bytes (a space after each colon), which must not make it fail now.
    parser.header_limit(static_cast<std::uint32_t>(rewritten.size()));
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(rewritten), ec);
    if (ec || !parser.is_header_done())
        return false;
    Request& request = parser.request();
    std::size_t next = 0;
    for (std::size_t i = 0; i < request.fieldCount(); ++i) {
        if (!isConnectionName(request.field(i).name))
            continue;
        if (next == saved.size())
            return false;
        request.replaceValue(i, saved[next++]);
    }
    if (next != saved.size())
        return false;
    state.buffer.consume(header.size());
    return true;
}

} // namespace http
