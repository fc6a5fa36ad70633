// One accepted connection's coroutine: read a request, route it, run its handler, repeat.
// Between requests nothing but the socket is kept: the parser and buffer exist only while
// a request is being read and answered.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_header.hpp"
#include "http/exchange.hpp"
#include "http/request_state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace http {
namespace {

// Written directly for requests that never reach a handler; the connection closes after.
Task<void> replyMalformed(Socket& socket, const boost::system::error_code& ec)
{
    std::string_view reply =
        ec == beast_http::error::header_limit
            ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large"
            : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request";
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::deferred));
}

// A parse failure, as opposed to the peer going away or a network error.
bool isMalformed(const boost::system::error_code& ec)
{
    return ec.category() == beast_http::make_error_code(beast_http::error::header_limit).category() &&
           ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

Task<void> dispatch(const Router& router, const Request& request, Exchange& exchange)
{
    using Kind = RouteDecision::Kind;
    RouteDecision decision = decideRoute(request.method(), request.target());
    switch (decision.kind) {
    case Kind::optionsStar:
        exchange.header().set(beast_http::field::content_length, "0");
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
        exchange.header().set(beast_http::field::location, decision.location);
        const auto method = request.method();
        if (method == beast_http::verb::get || method == beast_http::verb::head)
            exchange.header().set(beast_http::field::content_type, "text/html; charset=utf-8");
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

Task<void> serveConnection(Socket socket, const Router& router)
{
    // A new client sends its request at once: read it without waiting for readability first.
    auto state = std::make_unique<RequestState>();
    for (;;) {
        if (!state) {
            // Idle between requests: wait for the first byte before allocating anything.
            auto [waitError] = co_await socket.async_wait(Socket::wait_read);
            if (waitError)
                co_return;
            state = std::make_unique<RequestState>();
        }
        auto& parser = state->parser.emplace();
        parser.header_limit(headerLimit);
        parser.body_limit(boost::none); // bodies are dropped as they arrive, so any length is fine

        auto [ec, headerBytes] = co_await beast_http::async_read_header(
            socket, state->buffer, parser, asio::as_tuple(asio::deferred));
        if (ec == beast_http::error::bad_value && reparseWithRawConnectionValues(*state))
            ec = {};
        if (!ec && !parser.is_done()) {
            // The body is read (and dropped) before the handler runs; a client that waits
            // for permission to send it gets it now.
            if (boost::beast::iequals(parser.get()[beast_http::field::expect], "100-continue")) {
                static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(proceed),
                                                                        asio::as_tuple(asio::deferred));
                if (writeError)
                    co_return;
            }
            auto [bodyError, bodyBytes] = co_await beast_http::async_read(
                socket, state->buffer, parser, asio::as_tuple(asio::deferred));
            ec = bodyError;
        }
        if (ec) {
            if (isMalformed(ec))
                co_await replyMalformed(socket, ec);
            co_return;
        }

        Exchange exchange(socket, state, !parser.get().keep_alive());
        co_await dispatch(router, state->request(), exchange);
        if (exchange.handedOver())
            co_return;
        if (!exchange.responded())
            co_await exchange.respond(200, {});
        if (exchange.closeAfter()) {
            boost::system::error_code ignored;
            socket.shutdown(Socket::shutdown_send, ignored);
            co_return;
        }
        if (state->buffer.size() == 0)
            state.reset();
    }
}

} // namespace http
