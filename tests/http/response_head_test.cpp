// The bytes of a response head: status line, headers in order, Date, Content-Length.
#include <gtest/gtest.h>

#include "http/response_head.hpp"

namespace http {
namespace {

// Passed in as the current time so that the expected bytes are fixed. The number and the text
// below name the same second and have to be changed together.
constexpr std::time_t someSunday = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
const std::string someSundayHeader = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

TEST(ResponseHead, StatusLineHeadersDateAndLength)
{
    struct Case {
        std::string name;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> headers;
        // nullopt leaves the Content-Length line out, while 0 writes "Content-Length: 0"; the two
        // are different answers.
        std::optional<std::size_t> contentLength;
        std::string head;
    };
    // The expected order is the status line, the caller's headers as added, Date, Content-Length,
    // then the empty line. A Date among the caller's headers replaces the generated one and keeps
    // its own place, as "own date" shows.
    const Case cases[] = {
        {"plain", 200, {{"Content-Type", "text/plain"}}, 5,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + someSundayHeader + "Content-Length: 5\r\n\r\n"},
        {"no length", 200, {{"Content-Type", "text/plain"}}, std::nullopt,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + someSundayHeader + "\r\n"},
        {"headers in order", 301, {{"Location", "/ws"}, {"Content-Type", "text/html; charset=utf-8"}}, 0,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /ws\r\nContent-Type: text/html; charset=utf-8\r\n" +
             someSundayHeader + "Content-Length: 0\r\n\r\n"},
        {"not found", 404, {{"X-Content-Type-Options", "nosniff"}}, 19,
         "HTTP/1.1 404 Not Found\r\nX-Content-Type-Options: nosniff\r\n" + someSundayHeader +
             "Content-Length: 19\r\n\r\n"},
        {"switching", 101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, std::nullopt,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + someSundayHeader +
             "\r\n"},
        {"own date", 200, {{"Date", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 0,
         "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2001 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n"},
        {"too large", 431, {}, 0,
         "HTTP/1.1 431 Request Header Fields Too Large\r\n" + someSundayHeader + "Content-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because add() accumulates and headers of an earlier case would
        // otherwise show up in the next head.
        ResponseHeaders fields;
        for (const auto& [name, value] : c.headers)
            fields.add(name, value);
        EXPECT_EQ(formatResponseHead(c.status, fields, c.contentLength, someSunday), c.head);
    }
}

TEST(ResponseHead, OnlySomeStatusesCarryABody)
{
    struct Case {
        unsigned status;
        bool allowed;
    };
    // 100 and 199 are the two ends of the informational class, which has no body; 204 and 304 are
    // the exceptions inside classes that otherwise allow one, as their neighbours 200 and 301
    // show.
    const Case cases[] = {{100, false}, {101, false}, {199, false}, {200, true}, {204, false},
                          {301, true},  {304, false}, {400, true},  {404, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(statusAllowsBody(c.status), c.allowed);
    }
}

TEST(ResponseHead, DateIsTheHttpFormInGmt)
{
    // Time zero also shows that the day is padded to two digits.
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(someSunday), "Sun, 06 Nov 1994 08:49:37 GMT");
}

} // namespace
} // namespace http
