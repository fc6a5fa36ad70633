// One accepted connection's coroutine: read a request, route it, run its handler, repeat.
// Between requests nothing but the socket is kept: the parser and buffer exist only while
// a request is being read and answered.
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "http/exchange.hpp"
#include "http/listener.hpp"
#include "http/reparse.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

namespace http {
namespace {

// Written directly for requests that never reach a handler; the connection closes after.
Task<void> replyMalformed(ConnectionSocket& socket, const boost::system::error_code& ec)
{
    std::string_view reply =
        ec == beast_http::error::header_limit
            ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large"
            : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request";
    const asio::const_buffer bytes = asio::buffer(reply);
    co_await socket.writeAll({&bytes, 1});
}

// A parse failure, as opposed to the peer going away or a network error.
bool isMalformed(const boost::system::error_code& ec)
{
    return ec.category() == beast_http::make_error_code(beast_http::error::header_limit).category() &&
           ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

std::string_view bufferedText(const RequestState& state)
{
    const auto data = state.buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// What the read buffer will hold once it has `room` more: Beast's flat buffer keeps its
// allocation while that fits, else allocates at least twice what it holds.
std::size_t capacityAfter(const boost::beast::flat_buffer& buffer, std::size_t room)
{
    const std::size_t size = buffer.size(), capacity = buffer.capacity();
    return room <= capacity - size ? capacity : std::max(2 * size, size + room);
}

// At most one line a second, however many requests the budget refuses.
void logHeadRefusal(const ConnectionSocket& socket, HeadBudget& budget)
{
    std::uint64_t refused = 0;
    if (!budget.noteRefusal(refused))
        return;
    asio::ip::tcp::endpoint peer;
    socklen_t size = static_cast<socklen_t>(peer.capacity());
    const bool known = ::getpeername(socket.fd(), peer.data(), &size) == 0;
    if (known)
        peer.resize(size);
    logging::line("http: long request heads hold the whole header budget (", budget.capacity(),
                  " bytes): refused ", refused, " with 431 since the last such line, the latest from ",
                  known ? describeEndpoint(peer) : "an unknown peer");
}

// Reads one request head into the state's parser, the body left unread. The header block,
// from the request line to the empty line, is held to headerLimit bytes exactly: Beast counts
// its limit from where each put() starts, so each call gets what the block has left. A block
// the parser refuses but reparseLeniently() may take is first read to its end.
Task<boost::system::error_code> readRequestHeader(ConnectionSocket& socket, RequestState& state)
{
    RequestParser& parser = *state.parser;
    std::size_t parsed = 0; // header bytes the parser has consumed
    boost::system::error_code refusal;
    bool readBefore = false;
    for (;;) {
        boost::system::error_code ec = beast_http::error::need_more;
        if (refusal) {
            const std::size_t end = bufferedText(state).find("\r\n\r\n");
            // A block past the limit is too long, whatever the parser found wrong in it first.
            const bool tooLong = end == std::string_view::npos ? parsed + state.buffer.size() >= headerLimit
                                                              : parsed + end + 4 > headerLimit;
            if (tooLong)
                co_return beast_http::error::header_limit;
            if (end != std::string_view::npos)
                co_return reparseLeniently(state, parsed) ? boost::system::error_code{} : refusal;
        } else if (state.buffer.size() != 0) {
            if (parsed >= headerLimit)
                co_return beast_http::error::header_limit;
            parser.header_limit(static_cast<std::uint32_t>(headerLimit - parsed));
            const std::size_t used = parser.put(state.buffer.data(), ec);
            state.buffer.consume(used);
            parsed += used;
            if (!ec && parser.is_header_done())
                co_return ec;
            if (ec == beast_http::error::bad_value || ec == beast_http::error::header_limit) {
                refusal = ec;
                continue;
            }
            if (ec != beast_http::error::need_more)
                co_return ec;
        }
        const std::size_t room = boost::beast::read_size(state.buffer, 65536);
        // Beyond the allowance the head's memory (buffer and parsed parts) is the budget's.
        if (!state.claim.cover(capacityAfter(state.buffer, room) + parsed)) {
            logHeadRefusal(socket, *state.claim.budget());
            co_return beast_http::error::header_limit;
        }
        // A long head that keeps coming takes one read per turn of the loop, so that the
        // loop's other connections, new requests and the broadcaster keep their pace.
        if (readBefore && parsed + state.buffer.size() > headAllowance)
            co_await asio::post(socket.executor(), asio::deferred);
        auto received = socket.readSome(state.buffer.prepare(room));
        if (!received && received.error() == boost::system::errc::resource_unavailable_try_again) {
            if (auto waitError = co_await socket.waitReadable())
                co_return waitError;
            continue;
        }
        if (!received)
            co_return received.error();
        if (*received == 0) {
            if (refusal)
                co_return refusal;
            co_return parser.got_some() ? beast_http::error::partial_message : beast_http::error::end_of_stream;
        }
        state.buffer.commit(*received);
        readBefore = true;
    }
}

Task<void> dispatch(const Router& router, const Request& request, Exchange& exchange)
{
    using Kind = RouteDecision::Kind;
    RouteDecision decision = decideRoute(request.method(), request.target());
    switch (decision.kind) {
    case Kind::optionsStar:
        exchange.header().set("Content-Length", "0");
        co_await exchange.respond(200, {});
        co_return;
    case Kind::badStar:
        exchange.closeAfterResponse();
        co_await exchange.respond(400, {});
        co_return;
    case Kind::badTarget:
        exchange.closeAfterResponse();
        co_await exchange.replyError(400, "400 Bad Request");
        co_return;
    case Kind::redirect: {
        exchange.header().set("Location", decision.location);
        const auto method = request.method();
        if (method == beast_http::verb::get || method == beast_http::verb::head)
            exchange.header().set("Content-Type", "text/html; charset=utf-8");
        // A named body: GCC 12 destroys a conditional's temporary twice inside co_await.
        const std::string body = method == beast_http::verb::get ? redirectBody(decision.location) : std::string();
        co_await exchange.respond(301, body);
        co_return;
    }
    case Kind::dispatch:
        break;
    }
    const Handler* handler = router.match(decision.path);
    if (handler == nullptr) {
        co_await exchange.replyError(404, "404 page not found");
        co_return;
    }
    co_await (*handler)(request, exchange);
}

} // namespace

Task<void> serveConnection(ConnectionSocket socket, const Router& router, HeadBudget& heads)
{
    // A new client sends its request at once: read it without waiting for readability first.
    auto state = std::make_unique<RequestState>(&heads);
    for (;;) {
        if (!state) {
            // Idle between requests: wait for the first byte before allocating anything.
            if (co_await socket.waitReadable())
                co_return;
            state = std::make_unique<RequestState>(&heads);
        }
        state->parser.emplace();
        boost::system::error_code ec = co_await readRequestHeader(socket, *state);
        RequestParser& parser = *state->parser; // a reparse makes a new one

        if (!ec && !parser.is_done()) {
            // The body is read (and dropped) before the handler runs; a client that waits
            // for permission to send it gets it now.
            if (boost::beast::iequals(parser.request().value("Expect"), "100-continue")) {
                static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                const asio::const_buffer bytes = asio::buffer(proceed);
                if (co_await socket.writeAll({&bytes, 1}))
                    co_return;
            }
            auto [bodyError, bodyBytes] = co_await beast_http::async_read(
                socket.stream(), state->buffer, parser, asio::as_tuple(asio::deferred));
            ec = bodyError;
        }
        if (ec) {
            if (isMalformed(ec))
                co_await replyMalformed(socket, ec);
            co_return;
        }

        // The request stays in the state, a hand-over or not, until the handler returns.
        const Request& request = parser.request();
        Exchange exchange(socket, state, request, !parser.keep_alive());
        co_await dispatch(router, request, exchange);
        if (exchange.handedOver())
            co_return;
        if (!exchange.responded())
            co_await exchange.respond(200, {});
        if (exchange.closeAfter()) {
            socket.shutdownSend();
            co_return;
        }
        if (state->buffer.size() == 0)
            state.reset();
    }
}

} // namespace http
