/*
 * Builds the head of a response as one string, with the date and body length passed in by the
 * caller, and ends it with the blank line.
 */
#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include "http/types.hpp"

namespace http {

bool statusAllowsBody(unsigned status)
{
    return status >= 200 && status != 204 && status != 304;
}

std::string formatHttpDate(std::time_t when)
{
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, length);
}

std::string formatResponseHead(unsigned status, const ResponseHeaders& headers,
                               std::optional<std::size_t> contentLength, std::time_t now)
{
    std::string head = "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += beast_http::obsolete_reason(static_cast<beast_http::status>(status));
    head += "\r\n";
    // The 64 spare bytes cover a 37-byte Date line, 18 bytes of Content-Length text, the final 2
    // and up to 7 digits; a longer number only makes the string grow.
    std::size_t size = head.size() + 64;
    for (const auto& header : headers)
        size += header.name.size() + header.value.size() + 4;
    head.reserve(size);
    for (const auto& header : headers) {
        head += header.name;
        head += ": ";
        head += header.value;
        head += "\r\n";
    }
    if (!headers.contains("Date")) {
        head += "Date: ";
        head += formatHttpDate(now);
        head += "\r\n";
    }
    // Tests presence, not value: a length of 0 still writes "Content-Length: 0".
    if (contentLength) {
        head += "Content-Length: ";
        head += std::to_string(*contentLength);
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

} // namespace http
