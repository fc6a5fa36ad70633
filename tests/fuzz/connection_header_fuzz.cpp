// The second reading of a request header whose "Connection" value Beast refused, fed the
// way the connection feeds it: Beast's parser takes the bytes, consumes what it parsed, and
// on error::bad_value reparseWithRawConnectionValues() gets the state.
//
// Input: the bytes a client sends, from the request line on.
#include <algorithm>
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
#include "http/connection_header.hpp"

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
    for (const auto& field : request)
        if (isConnectionName(field.name_string()))
            fields.emplace_back(field.name_string(), field.value());
    return fields;
}

FieldList otherFieldsOf(const http::Request& request)
{
    FieldList fields;
    for (const auto& field : request)
        if (!isConnectionName(field.name_string()))
            fields.emplace_back(field.name_string(), field.value());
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

// Connection fields compared without regard to the order between the two names, which
// Beast keeps apart.
bool sameConnectionFields(FieldList a, FieldList b)
{
    const auto byName = [](const auto& x, const auto& y) {
        return boost::beast::iequals(x.first, "Connection") && !boost::beast::iequals(y.first, "Connection");
    };
    std::stable_sort(a.begin(), a.end(), byName);
    std::stable_sort(b.begin(), b.end(), byName);
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!boost::beast::iequals(a[i].first, b[i].first) || a[i].second != b[i].second)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view sent(reinterpret_cast<const char*>(data), size);

    http::RequestState state;
    auto& parser = state.parser.emplace();
    parser.header_limit(http::headerLimit);
    parser.body_limit(boost::none);
    auto space = state.buffer.prepare(size);
    boost::asio::buffer_copy(space, boost::asio::buffer(sent));
    state.buffer.commit(size);

    boost::system::error_code ec;
    const std::size_t used = parser.put(state.buffer.data(), ec);
    state.buffer.consume(used);
    if (ec != beast_http::error::bad_value)
        return 0;

    // What the first reading saw, and what the block holds.
    const http::Request before = parser.get();
    const std::size_t headerEnd = sent.find("\r\n\r\n");
    const std::size_t restAfterHeader = headerEnd == std::string_view::npos ? 0 : size - headerEnd - 4;

    if (!http::reparseWithRawConnectionValues(state))
        return 0;

    FUZZ_CHECK(headerEnd != std::string_view::npos);
    const http::Request& after = state.request();
    FUZZ_CHECK(state.parser->is_header_done());
    FUZZ_CHECK(after.method_string() == before.method_string());
    FUZZ_CHECK(after.target() == before.target());
    FUZZ_CHECK(after.version() == before.version());
    // The header block is used up; what follows it (a body, a next request) stays.
    FUZZ_CHECK(state.buffer.size() == restAfterHeader);

    // Every field the first reading took in is still there, in order (Beast files a field
    // behind the others of its name, so later ones may come in between).
    const FieldList otherBefore = otherFieldsOf(before);
    const FieldList otherAfter = otherFieldsOf(after);
    std::size_t found = 0;
    for (const auto& field : otherAfter)
        if (found < otherBefore.size() && field == otherBefore[found])
            ++found;
    FUZZ_CHECK(found == otherBefore.size());

    // The Connection values are exactly those sent, each as it was sent, and each made of
    // what a field value may hold (visible characters, obs-text, spaces and tabs): a value
    // Beast would refuse in any other header must not pass because it is a Connection value.
    for (const auto& [name, value] : connectionFieldsOf(after))
        for (char c : value)
            FUZZ_CHECK(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
    if (const auto raw = rawConnectionFields(sent.substr(0, headerEnd + 4)))
        FUZZ_CHECK(sameConnectionFields(connectionFieldsOf(after), *raw));
    return 0;
}
