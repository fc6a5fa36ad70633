// Byte ranges of a response: reading a "Range" header value against the content size, and
// writing the "Content-Range" values and multipart/byteranges bodies that answer it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace staticfiles {

enum class RangeError { invalid = 1, noOverlap };
const boost::system::error_category& rangeErrorCategory();
// message(): "invalid range" or "invalid range: failed to overlap".
boost::system::error_code make_error_code(RangeError error);

struct ByteRange {
    std::int64_t start;
    std::int64_t length;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges of a "Range" value, in the order given; none for an empty value or a bare
// "bytes=". Ranges that start at or past the end are skipped, and so are suffix ranges of
// zero bytes; noOverlap when every range was skipped that way.
boost::system::result<std::vector<ByteRange>> parseRange(std::string_view value, std::int64_t size);

std::int64_t sumLengths(std::span<const ByteRange> ranges);

// "bytes 0-99/1477".
std::string formatContentRange(ByteRange range, std::int64_t size);

// The multipart/byteranges body for `ranges` of `content`, laid out as Go's mime/multipart
// writer lays it out. `contentType` goes into each part unless it is empty.
std::string formatMultipart(std::string_view content, std::span<const ByteRange> ranges,
                            std::string_view contentType, std::string_view boundary);

// 60 random lowercase hex digits. Safe to call from any thread.
std::string makeBoundary();

} // namespace staticfiles

template <>
struct boost::system::is_error_code_enum<staticfiles::RangeError> : std::true_type {};
