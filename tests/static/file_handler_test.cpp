// Tests of the page handler: the reply decided for each request, the multipart body of
// several ranges, and the bytes that reach the client through an Exchange.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "embedded/indexHtml.hpp"
#include "http/request_parser.hpp"
#include "static/file_handler.hpp"

namespace staticfiles {
namespace {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string_view, std::string>>;

// One set shared by the tests, built on the first call and kept until exit, so replies and
// coroutines may refer to it after the call that used it.
const FileSet& pageSet()
{
    static const FileSet files{embedded::indexHtml};
    return files;
}

http::Request makeRequest(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string_view, std::string>>& headers)
{
    http::Request request(method, target, 11);
    for (const auto& [name, value] : headers)
        request.appendField(name, value);
    return request;
}

// Pairs can be compared as whole lists, which checks order and missing or surplus headers at once.
// Names are held as views, so use the list while the reply is alive.
HeaderList headersOf(const Reply& reply)
{
    HeaderList list;
    for (const Header& header : reply.headers)
        list.emplace_back(header.name, header.value);
    return list;
}

TEST(DecideReply, AnswersEachRequest)
{
    // The cases below cut off the first and last 100 bytes, so the page has to be at least 100
    // bytes long; with less, page.size() - 100 would wrap around.
    const std::string_view page = embedded::indexHtml.bytes;
    const std::string size = std::to_string(page.size());
    const std::string html = "text/html; charset=utf-8";
    const HeaderList whole = {{"Content-Type", html}, {"Accept-Ranges", "bytes"}, {"Content-Length", size}};
    // Both positions are inclusive, as in Content-Range, hence the + 1: partial(0, 99) expects
    // "bytes 0-99/size" and a Content-Length of 100.
    auto partial = [&](std::size_t first, std::size_t last) {
        return HeaderList{{"Content-Type", html},
                          {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size},
                          {"Accept-Ranges", "bytes"},
                          {"Content-Length", std::to_string(last - first + 1)}};
    };
    auto location = [](std::string to) { return HeaderList{{"Location", std::move(to)}}; };
    constexpr std::string_view notFound = "404 page not found";
    const std::string lastHundred = std::to_string(page.size() - 100);

    struct Case {
        std::string_view method;
        std::string target;
        std::vector<std::pair<std::string_view, std::string>> requestHeaders;
        unsigned status;
        HeaderList headers; // exactly these, in this order
        std::string_view body;
        // Marks a reply whose body is a bare error text. Its Content-Type, X-Content-Type-Options
        // and Content-Length are not in the reply's own headers; they and a final line feed appear
        // once the reply is written, as the ServeFile cases show.
        bool plainError = false;
    };
    // The target is decoded before its name is examined, so "/%69ndex.html" redirects like
    // "/index.html", and "/%zz" cannot be decoded and gives 400. Redirects are relative and keep
    // the query. "bytes=0-,0-" asks for twice the page and gets it once, with 200. A range past
    // the end reports the size in Content-Range, while a malformed one gives 416 without it.
    // If-None-Match "*" answers 304 to GET and HEAD but 412 to POST. The two date conditions have
    // no effect.
    const Case cases[] = {
        {"GET", "/", {}, 200, whole, page},
        {"HEAD", "/", {}, 200, whole, page},
        {"POST", "/", {}, 200, whole, page},
        {"PUT", "/", {}, 200, whole, page},
        {"DELETE", "/", {}, 200, whole, page},
        {"GET", "/?x=1", {}, 200, whole, page},
        {"GET", "//", {}, 200, whole, page},
        {"GET", "http://example.com/", {}, 200, whole, page},
        {"GET", "/index.html/.", {}, 200, whole, page},

        {"GET", "/index.html", {}, 301, location("./"), ""},
        {"HEAD", "/index.html?v=2", {}, 301, location("./?v=2"), ""},
        {"GET", "/some/dir/index.html", {}, 301, location("./"), ""},
        {"GET", "/%69ndex.html", {}, 301, location("./"), ""},
        {"GET", "/index.html/", {}, 301, location("../index.html"), ""},
        {"POST", "/index.html/?a=b", {}, 301, location("../index.html?a=b"), ""},
        {"GET", "/.", {}, 301, location("./"), ""},
        {"GET", "/x/..?q", {}, 301, location("../?q"), ""},

        {"GET", "/some/dir/", {}, 404, {}, notFound, true},
        {"GET", "/missing", {}, 404, {}, notFound, true},
        {"GET", "/favicon.ico", {}, 404, {}, notFound, true},
        {"GET", "/INDEX.HTML", {}, 404, {}, notFound, true},
        {"GET", "/index.htm", {}, 404, {}, notFound, true},
        {"GET", "/ws/", {}, 404, {}, notFound, true},
        {"GET", "/ws-count/x", {}, 404, {}, notFound, true},
        {"GET", "/%zz", {}, 400, {}, "400 Bad Request", true},

        {"GET", "/", {{"Range", "bytes=0-99"}}, 206, partial(0, 99), page.substr(0, 100)},
        {"HEAD", "/", {{"Range", "bytes=0-99"}}, 206, partial(0, 99), page.substr(0, 100)},
        {"GET", "/", {{"Range", "bytes=-100"}}, 206, partial(page.size() - 100, page.size() - 1),
         page.substr(page.size() - 100)},
        {"GET", "/", {{"Range", "bytes=" + size + "-"}}, 416, {{"Content-Range", "bytes */" + size}},
         "invalid range: failed to overlap", true},
        {"GET", "/", {{"Range", "items=0-9"}}, 416, {}, "invalid range", true},
        {"GET", "/", {{"Range", "bytes=9-0"}}, 416, {}, "invalid range", true},
        {"GET", "/", {{"Range", "bytes=0-,0-"}}, 200, whole, page},
        {"GET", "/", {{"Range", "bytes="}}, 200, whole, page},
        {"GET", "/", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 200, whole, page},
        {"HEAD", "/", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, whole, page},
        {"POST", "/", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 206, partial(0, 9), page.substr(0, 10)},

        {"GET", "/", {{"If-None-Match", "*"}}, 304, {}, ""},
        {"HEAD", "/", {{"If-None-Match", "*"}}, 304, {}, ""},
        {"POST", "/", {{"If-None-Match", "*"}}, 412, {}, ""},
        {"GET", "/", {{"If-None-Match", "\"x\""}}, 200, whole, page},
        {"GET", "/", {{"If-Match", "*"}}, 200, whole, page},
        {"GET", "/", {{"If-Match", "\"x\""}}, 412, {}, ""},
        {"GET", "/", {{"If-Match", "\"x\""}, {"Range", "bytes=0-9"}}, 412, {}, ""},
        {"GET", "/", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, whole, page},
        {"GET", "/", {{"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, whole, page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The request is a temporary that is gone by the next line, so nothing in the reply may
        // point into it, not even a location built from its target.
        const Reply reply = decideReply(pageSet(), makeRequest(c.method, c.target, c.requestHeaders));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(headersOf(reply), c.headers);
        // For HEAD the reply holds the same body as for GET; leaving it out is the job of the
        // Exchange, not of decideReply.
        EXPECT_EQ(reply.bodyView(), c.body);
        EXPECT_EQ(reply.plainError, c.plainError);
    }
}

// Two ranges give one body in which each part has its own headers. The boundary differs between
// replies, so it is read from Content-Type and used to build the expected body.
TEST(DecideReply, SendsSeveralRangesAsMultipartByteranges)
{
    const std::string_view page = embedded::indexHtml.bytes;
    const std::string size = std::to_string(page.size());
    const http::Request request = makeRequest("GET", "/", {{"Range", "bytes=0-9, 20-29"}});
    const Reply reply = decideReply(pageSet(), request);
    ASSERT_EQ(reply.status, 206);
    // Stops the test here if the count is wrong, since the headers are indexed below.
    ASSERT_EQ(reply.headers.size(), 3u);

    constexpr std::string_view prefix = "multipart/byteranges; boundary=";
    EXPECT_EQ(reply.headers[0].name, "Content-Type");
    ASSERT_TRUE(reply.headers[0].value.starts_with(prefix));
    const std::string boundary = reply.headers[0].value.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The first delimiter starts the body directly; later ones are preceded by a line break that
    // belongs to the delimiter, not to the page's bytes. The last one ends in "--". Each part
    // repeats the page's type and gives its own Content-Range.
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Range: bytes 0-9/" + size + "\r\n" +
                                 "Content-Type: text/html; charset=utf-8\r\n\r\n" + std::string(page.substr(0, 10)) +
                                 "\r\n--" + boundary + "\r\n" +
                                 "Content-Range: bytes 20-29/" + size + "\r\n" +
                                 "Content-Type: text/html; charset=utf-8\r\n\r\n" + std::string(page.substr(20, 10)) +
                                 "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(reply.bodyView(), expected);
    EXPECT_EQ(reply.headers[1].name, "Accept-Ranges");
    EXPECT_EQ(reply.headers[1].value, "bytes");
    EXPECT_EQ(reply.headers[2].name, "Content-Length");
    // The length counts the delimiters and part headers as well, not just the 20 bytes taken from
    // the page.
    EXPECT_EQ(reply.headers[2].value, std::to_string(expected.size()));

    // The same request decided again must get a new boundary.
    const Reply again = decideReply(pageSet(), request);
    EXPECT_NE(again.headers[0].value, reply.headers[0].value);
}

// The response as the client receives it, without its Date line.
std::string serveOverSocket(std::string_view requestText)
{
    // Client and server share this one thread. Connecting and accepting block briefly, the handler
    // then runs to its end inside run(), and after that the client reads what was sent.
    asio::io_context context;
    // Port 0 lets the system choose a free port, which the client learns from local_endpoint().
    http::Acceptor acceptor(context.get_executor(), {asio::ip::address_v4::loopback(), 0});
    http::Socket client(context.get_executor());
    http::Socket server(context.get_executor());
    boost::system::error_code ec;
    // Can finish before accept() is called, because the kernel completes connections to a
    // listening socket by itself.
    client.connect(acceptor.local_endpoint(), ec);
    acceptor.accept(server, ec);
    EXPECT_FALSE(ec) << ec.message();

    auto state = std::make_unique<http::RequestState>();
    auto& parser = state->parser.emplace();
    // The whole request goes in at once, so the text must be complete up to its empty line;
    // otherwise the parser is not done and the check below fails.
    parser.put(asio::buffer(requestText.data(), requestText.size()), ec);
    EXPECT_TRUE(!ec && parser.is_done()) << ec.message();
    const http::Request request = parser.request();
    http::ConnectionSocket serverSocket(std::move(server));
    http::Exchange exchange(serverSocket, state, request, false);
    // Queues the coroutine; it does not start before run(). It works on the request, the exchange
    // and the socket behind it by reference, so these have to stay alive until run() returns.
    asio::co_spawn(context, serveFile(pageSet(), request, exchange), asio::detached);
    // Returns when the handler has finished and no work is left. The client has read nothing by
    // then, so the response has to fit into the kernel's socket buffers; a much larger page would
    // leave the write waiting for ever.
    context.run();
    // Gives the client its end of stream. The server socket stays open until this function
    // returns, so without this the read loop would never end.
    serverSocket.shutdownSend();

    std::string response;
    char buffer[4096];
    for (;;) {
        std::size_t count = client.read_some(asio::buffer(buffer), ec);
        // Appended before the error is tested, so bytes delivered by the last read are not lost;
        // at end of stream the count is 0.
        response.append(buffer, count);
        if (ec)
            break;
    }
    // The match starts at the line break before "Date". Searching again from date + 2 skips that
    // break and finds the one ending the line, which is kept: "A\r\nDate: x\r\nB" becomes
    // "A\r\nB".
    auto date = response.find("\r\nDate: ");
    if (date != std::string::npos)
        response.erase(date, response.find("\r\n", date + 2) - date);
    return response;
}

TEST(ServeFile, WritesTheDecidedReplyThroughTheExchange)
{
    const std::string_view page = embedded::indexHtml.bytes;
    const std::string size = std::to_string(page.size());
    struct Case {
        std::string request;
        std::string response;
    };
    // These cases cover what is added on the way out. HEAD keeps the Content-Length of the body it
    // leaves out, also for a range. "404 page not found" is 18 characters and its line feed makes
    // 19; the 416 text is 32 and becomes 33. A redirect gains "Content-Length: 0", while 304 gets
    // no length at all.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
         "Content-Length: " + size + "\r\n\r\n" + std::string(page)},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
         "Content-Length: " + size + "\r\n\r\n"},
        {"HEAD / HTTP/1.1\r\nHost: h\r\nRange: bytes=0-99\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/html; charset=utf-8\r\nContent-Range: bytes 0-99/" +
             size + "\r\nAccept-Ranges: bytes\r\nContent-Length: 100\r\n\r\n"},
        {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Length: 19\r\n\r\n404 page not found\n"},
        {"GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=" + size + "-\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + size +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
             "Content-Length: 33\r\n\r\ninvalid range: failed to overlap\n"},
        {"GET /index.html?v=2 HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ./?v=2\r\nContent-Length: 0\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: h\r\nIf-None-Match: *\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(serveOverSocket(c.request), c.response);
    }
}

} // namespace
} // namespace staticfiles
