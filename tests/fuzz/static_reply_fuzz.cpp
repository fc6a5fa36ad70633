// Range parsing, conditional headers and the whole reply of the page handler, for
// requests built from the input and a page of a size taken from the input.
//
// Input: two bytes giving the page size (little-endian, below 4096), then lines split at
// '\n': the method, the target, then headers as "Name: value".
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "static/byte_range.hpp"
#include "static/file_handler.hpp"
#include "static/preconditions.hpp"

namespace {

using staticfiles::ByteRange;
namespace beast_http = boost::beast::http;

// Builds a page and a request from the input, asks decideReply for the answer and checks that
// status, headers and body agree with the page. checkReply branches on the status; a 206 goes
// through parseContentRange for a single range, or through checkMultipart, which reads the range
// of each part with the same parser. The ranges found there select the page bytes to compare, so
// headers and body are checked against each other. The entry point then tries each field value as
// a range over several sizes and runs the precondition check alone on the same request.
std::int64_t toInt(std::string_view text)
{
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    FUZZ_CHECK(error == std::errc() && end == text.data() + text.size());
    return value;
}

// "bytes A-B/S" as written by formatContentRange.
ByteRange parseContentRange(std::string_view value, std::int64_t size)
{
    FUZZ_CHECK(value.starts_with("bytes "));
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    // The order matters as well as the presence: with the slash first, the length slash - dash - 1
    // below would wrap around.
    FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
    const std::int64_t first = toInt(value.substr(0, dash));
    const std::int64_t last = toInt(value.substr(dash + 1, slash - dash - 1));
    FUZZ_CHECK(toInt(value.substr(slash + 1)) == size);
    FUZZ_CHECK(0 <= first && first <= last && last < size);
    // The last position is inclusive, hence the added one: "bytes 2-5/10" gives start 2 and length
    // 4.
    return {first, last - first + 1};
}

void checkRanges(std::string_view value, std::int64_t size)
{
    const auto parsed = staticfiles::parseRange(value, size);
    if (!parsed) {
        FUZZ_CHECK(parsed.error() == staticfiles::RangeError::invalid ||
                   parsed.error() == staticfiles::RangeError::noOverlap);
        // An empty value has to parse, and to no ranges, so it may not end up among the errors.
        FUZZ_CHECK(!value.empty());
        return;
    }
    if (value.empty())
        FUZZ_CHECK(parsed->empty());
    // One comma allows at most two ranges. Fewer are accepted, so the parser may leave some out.
    FUZZ_CHECK(parsed->size() <= static_cast<std::size_t>(std::count(value.begin(), value.end(), ',')) + 1);
    for (const ByteRange& range : *parsed) {
        FUZZ_CHECK(range.start >= 0 && range.length >= 0);
        // Subtracting avoids the sum start + length, which could overflow when size is the largest
        // 64-bit value.
        FUZZ_CHECK(range.start <= size - range.length);
        // Only an empty content gives an empty range ("bytes=-N" of nothing).
        FUZZ_CHECK(range.length > 0 || size == 0);
        if (size > 0)
            FUZZ_CHECK(range.start < size);
    }
}

std::string_view headerValue(const staticfiles::Reply& reply, std::string_view name)
{
    // The first header with this name wins. A missing header and an empty value look the same to
    // the callers.
    for (const auto& header : reply.headers)
        if (header.name == name)
            return header.value;
    return {};
}

void checkMultipart(std::string_view body, std::string_view contentType, std::string_view content,
                    std::int64_t size)
{
    constexpr std::string_view prefix = "multipart/byteranges; boundary=";
    FUZZ_CHECK(contentType.starts_with(prefix));
    const std::string boundary(contentType.substr(prefix.size()));
    FUZZ_CHECK(boundary.size() == 60);
    const std::string delimiter = "--" + boundary;
    const std::string closing = "\r\n" + delimiter + "--\r\n";
    FUZZ_CHECK(body.starts_with(delimiter + "\r\n"));
    FUZZ_CHECK(body.ends_with(closing));
    // With the opening delimiter and the closing one cut off, only the parts and the delimiters
    // between them remain, so the loop needs no special case for either end.
    body.remove_suffix(closing.size());
    body.remove_prefix(delimiter.size() + 2);
    std::int64_t total = 0;
    std::size_t parts = 0;
    for (;;) {
        // On the last part this is npos: substr then takes all that is left, and the loop ends
        // after checking it.
        const std::size_t next = body.find("\r\n" + delimiter + "\r\n");
        std::string_view part = body.substr(0, next);
        constexpr std::string_view rangeField = "Content-Range: ";
        FUZZ_CHECK(part.starts_with(rangeField));
        const std::size_t lineEnd = part.find("\r\n");
        FUZZ_CHECK(lineEnd != std::string_view::npos);
        const ByteRange range = parseContentRange(part.substr(rangeField.size(), lineEnd - rangeField.size()), size);
        const std::size_t headEnd = part.find("\r\n\r\n");
        FUZZ_CHECK(headEnd != std::string_view::npos);
        part.remove_prefix(headEnd + 4);
        FUZZ_CHECK(part == content.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length)));
        total += range.length;
        ++parts;
        if (next == std::string_view::npos)
            break;
        // Skips the line break before the delimiter, the delimiter and the line break after it: 2
        // + 62 + 2 = 66 characters for a boundary of 60.
        body.remove_prefix(next + 2 + delimiter.size() + 2);
    }
    // A single range is answered with a Content-Range header on the reply itself, so a multipart
    // body needs at least two parts.
    FUZZ_CHECK(parts >= 2);
    // Overlapping ranges may repeat bytes, but together they may not exceed the page.
    FUZZ_CHECK(total <= size);
}

void checkReply(const staticfiles::Reply& reply, std::string_view content)
{
    const auto size = static_cast<std::int64_t>(content.size());
    const std::string_view body = reply.bodyView();
    if (reply.plainError) {
        FUZZ_CHECK(reply.status == 400 || reply.status == 403 || reply.status == 404 || reply.status == 416 ||
                   reply.status == 500);
        FUZZ_CHECK(!body.empty());
        return;
    }
    switch (reply.status) {
    case 301: {
        const std::string_view location = headerValue(reply, "Location");
        FUZZ_CHECK(!location.empty());
        FUZZ_CHECK(!location.starts_with("//") && !location.starts_with('/'));
        // Only the part before the query is checked for control characters. The cast below keeps
        // bytes of 0x80 and above from comparing as negative.
        const std::string_view path = location.substr(0, location.find('?'));
        for (char c : path)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        FUZZ_CHECK(body.empty());
        return;
    }
    case 304:
    case 412:
        FUZZ_CHECK(reply.headers.empty() && body.empty());
        return;
    case 200:
    case 206:
        break;
    default:
        FUZZ_CHECK(false && "unexpected status");
    }
    // Content-Length must come last, which lets the next check read it from the back of the list.
    FUZZ_CHECK(!reply.headers.empty() && reply.headers.back().name == "Content-Length");
    FUZZ_CHECK(toInt(reply.headers.back().value) == static_cast<std::int64_t>(body.size()));
    FUZZ_CHECK(headerValue(reply, "Accept-Ranges") == "bytes");
    if (reply.status == 200) {
        // The method is not consulted, so a 200 reply to HEAD must hold the page in its body view
        // too.
        FUZZ_CHECK(body == content);
        FUZZ_CHECK(headerValue(reply, "Content-Range").empty());
        return;
    }
    const std::string_view contentRange = headerValue(reply, "Content-Range");
    if (!contentRange.empty()) {
        const ByteRange range = parseContentRange(contentRange, size);
        FUZZ_CHECK(body == content.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length)));
    } else {
        checkMultipart(body, headerValue(reply, "Content-Type"), content, size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Bytes 0x10 and 0x11 make 0x1110, or 4368, and the remainder gives a page of 272 bytes. A
    // size of 0 is possible, which covers ranges over empty content.
    const std::size_t pageSize = (data[0] | (std::size_t(data[1]) << 8)) % 4096;
    std::string page(pageSize, '\0');
    // Neighbouring bytes differ, so a slice that is off by one position does not match the
    // expected one.
    for (std::size_t i = 0; i < pageSize; ++i)
        page[i] = static_cast<char>('a' + i % 26);
    const staticfiles::FileSet files{{"index.html", page}};

    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::vector<std::string_view> lines = fuzzcheck::splitLines(text);
    // The first line is read without a test, so splitLines must return at least one line even for
    // empty text. A missing target becomes "/".
    http::Request request(lines[0], lines.size() > 1 ? lines[1] : "/", 11);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        // A line without a colon or with an empty name is dropped; it does not end the headers.
        if (colon == 0 || colon == std::string_view::npos)
            continue;
        request.appendField(lines[i].substr(0, colon), lines[i].substr(colon + 1));
    }

    checkReply(staticfiles::decideReply(files, request), page);

    // The range parser and the conditions on their own, with sizes the page never has.
    for (const http::Request::Field field : request) {
        for (std::int64_t rangeSize : {std::int64_t{0}, std::int64_t{1}, static_cast<std::int64_t>(pageSize),
                                       std::numeric_limits<std::int64_t>::max()})
            checkRanges(field.value, rangeSize);
    }
    const bool safe = request.method() == beast_http::verb::get || request.method() == beast_http::verb::head;
    const staticfiles::ConditionalHeaders conditions{request.value("If-Match"), request.value("If-None-Match"),
                                                     request.value("Range"), request.value("If-Range")};
    const staticfiles::PreconditionOutcome outcome = staticfiles::checkPreconditions(safe, conditions);
    // When the request proceeds, the Range value is either kept unchanged or dropped, never
    // rewritten. Any other outcome needs an If-Match or If-None-Match value to have caused it.
    if (outcome.kind == staticfiles::PreconditionOutcome::Kind::proceed)
        FUZZ_CHECK(outcome.range.empty() || outcome.range == conditions.range);
    else
        FUZZ_CHECK(!conditions.ifMatch.empty() || !conditions.ifNoneMatch.empty());
    if (outcome.kind == staticfiles::PreconditionOutcome::Kind::notModified)
        FUZZ_CHECK(safe);
    return 0;
}
