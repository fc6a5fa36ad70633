// The second reading of a request header that Beast refused (a "Connection" value that is
// not a token list, a folded value past its fold buffer), fed the way the connection feeds
// it: the parser takes the bytes, consumes what it parsed, and on error::bad_value or
// error::header_limit reparseLeniently() gets the state.
//
// Input: the bytes a client sends, from the request line on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "fuzz/fuzz_check.hpp"
#include "http/reparse.hpp"

namespace {

namespace beast_http = boost::beast::http;

bool isConnectionName(std::string_view name)
{
    return boost::beast::iequals(name, "Connection") || boost::beast::iequals(name, "Proxy-Connection");
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

FieldList connectionFieldsOf(const http::Request& request)
{
    FieldList fields;
    for (const http::Request::Field field : request)
        if (isConnectionName(field.name))
            fields.emplace_back(field.name, field.value);
    return fields;
}

// The "Connection" and "Proxy-Connection" lines of a header block as sent, in order;
// nothing when a line is folded (starts with a space or tab), which this does not follow.
std::optional<FieldList> rawConnectionFields(std::string_view header)
{
    FieldList fields;
    header.remove_prefix(header.find("\r\n") + 2); // the request line
    while (!header.empty()) {
        const std::size_t end = header.find("\r\n");
        const std::string_view line = header.substr(0, end);
        header.remove_prefix(end + 2);
        if (line.empty())
            break;
        if (line.front() == ' ' || line.front() == '\t')
            return std::nullopt;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && isConnectionName(line.substr(0, colon)))
            fields.emplace_back(line.substr(0, colon), fuzzcheck::trimBlanks(line.substr(colon + 1)));
    }
    return fields;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view sent(reinterpret_cast<const char*>(data), size);

    http::RequestState state;
    auto& parser = state.parser.emplace();
    auto space = state.buffer.prepare(size);
    boost::asio::buffer_copy(space, boost::asio::buffer(sent));
    state.buffer.commit(size);

    boost::system::error_code ec;
    const std::size_t used = parser.put(state.buffer.data(), ec);
    state.buffer.consume(used);
    if (ec != beast_http::error::bad_value && ec != beast_http::error::header_limit)
        return 0;

    // What the first reading saw, and what the block holds.
    const http::Request before = parser.request();
    const std::size_t headerEnd = sent.find("\r\n\r\n");
    const std::size_t restAfterHeader = headerEnd == std::string_view::npos ? 0 : size - headerEnd - 4;

    if (!http::reparseLeniently(state, used))
        return 0;

    FUZZ_CHECK(headerEnd != std::string_view::npos && headerEnd + 4 <= http::headerLimit);
    const http::Request& after = state.parser->request();
    FUZZ_CHECK(state.parser->is_header_done());
    FUZZ_CHECK(after.methodString() == before.methodString());
    FUZZ_CHECK(after.target() == before.target());
    FUZZ_CHECK(after.version() == before.version());
    // The header block is used up; what follows it (a body, a next request) stays.
    FUZZ_CHECK(state.buffer.size() == restAfterHeader);

    // Every field the first reading took in is still there, in its place.
    FUZZ_CHECK(after.fieldCount() >= before.fieldCount());
    for (std::size_t i = 0; i < before.fieldCount(); ++i) {
        FUZZ_CHECK(after.field(i).name == before.field(i).name);
        FUZZ_CHECK(after.field(i).value == before.field(i).value);
    }

    // The Connection values are exactly those sent, each as it was sent, and each made of
    // what a field value may hold (visible characters, obs-text, spaces and tabs): a value
    // the parser would refuse in any other header must not pass because it is a Connection
    // value.
    for (const auto& [name, value] : connectionFieldsOf(after))
        for (char c : value)
            FUZZ_CHECK(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
    if (const auto raw = rawConnectionFields(sent.substr(0, headerEnd + 4)))
        FUZZ_CHECK(connectionFieldsOf(after) == *raw);
    return 0;
}
