/*
 * Builds a second copy of a request head from two places, the message the refused parser had
 * already filled and the bytes still in the read buffer, leaving the connection values empty so
 * that a new parser accepts it. The values set aside on the way are inserted into the new message
 * afterwards. The read buffer is consumed only on success, but the parser is replaced before the
 * second attempt, so a late failure leaves the new parser in the state.
 */
#include "http/connection_header.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "http/target.hpp"

namespace http {
namespace {

bool isConnectionName(std::string_view name)
{
    return boost::beast::iequals(name, "Connection") || boost::beast::iequals(name, "Proxy-Connection");
}

// What a field value may hold: visible characters, obs-text, spaces and tabs.
bool isFieldValueText(std::string_view value)
{
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the test against
        // 0x20; the cast lets obs-text through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte == 0x7F))
            return false;
    }
    return true;
}

} // namespace

bool reparseWithRawConnectionValues(RequestState& state)
{
    const auto data = state.buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    // The new parser gets the whole head in one put(), so it must be complete up to its empty
    // line.
    if (headerEnd == std::string_view::npos)
        return false;
    const std::string_view header = bytes.substr(0, headerEnd + 4); // the fields still unparsed

    // Beast has consumed the start line and the fields before the one it refused; they are
    // in the parser's message. Write them out again ahead of the rest of the block.
    const Request& parsedSoFar = state.parser->get();
    std::string blanked;
    blanked.reserve(header.size() + 256);
    blanked.append(parsedSoFar.method_string());
    blanked.push_back(' ');
    blanked.append(parsedSoFar.target());
    blanked.append(" HTTP/");
    blanked.append(std::to_string(parsedSoFar.version() / 10) + "." + std::to_string(parsedSoFar.version() % 10));
    blanked.append("\r\n");
    std::vector<std::pair<std::string, std::string>> saved; // name as sent, value
    for (const auto& field : parsedSoFar) {
        blanked.append(field.name_string());
        blanked.append(": ");
        if (isConnectionName(field.name_string()))
            saved.emplace_back(field.name_string(), field.value());
        else
            blanked.append(field.value());
        blanked.append("\r\n");
    }
    std::size_t lineStart = 0;
    while (lineStart < header.size()) {
        std::size_t lineEnd = header.find("\r\n", lineStart);
        // The line keeps its CRLF. The header ends in an empty line, so find() succeeds on each
        // pass, and the last line, a bare CRLF without a colon, is copied as the terminator.
        std::string_view line = header.substr(lineStart, lineEnd + 2 - lineStart);
        lineStart = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && isConnectionName(line.substr(0, colon))) {
            // The 3 stands for the colon and the CRLF: "Connection: a" with its CRLF has size 15
            // and the colon at 10, leaving the 2 characters " a" to trim.
            const std::string_view value = trim(line.substr(colon + 1, line.size() - colon - 3));
            if (!isFieldValueText(value))
                return false; // as malformed here as in any other header
            saved.emplace_back(line.substr(0, colon), value);
            blanked.append(line.substr(0, colon + 1));
            blanked.append("\r\n");
            continue;
        }
        blanked.append(line);
    }
    if (saved.empty())
        return false;

    // Destroys the old parser, and parsedSoFar with it; what is needed from it has been copied by
    // now.
    auto& parser = state.parser.emplace();
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(blanked), ec);
    if (ec || !parser.is_header_done())
        return false;
    auto& fields = parser.get();
    // The blanked fields must go first, or they would stay beside the restored ones. insert()
    // rather than set() keeps repeated fields apart.
    fields.erase(beast_http::field::connection);
    fields.erase(beast_http::field::proxy_connection);
    for (const auto& [name, value] : saved)
        fields.insert(name, value);
    // Last, because `header` points into this buffer. Bytes after the head stay for the body read.
    state.buffer.consume(header.size());
    return true;
}

} // namespace http
