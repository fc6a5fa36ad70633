/*
 * Lets a handler either send one response or take the connection over, never both: responded_ and
 * handedOver_ are checked at the start of respond() and handOver(), and a later call gets an
 * ExchangeError. replyError() only prepares headers and text, then goes through respond(). The
 * socket and state are references to the owner's objects, so a hand-over empties the owner's
 * socket.
 */
#include "http/exchange.hpp"

#include <array>

#include "http/request_parser.hpp"
#include "http/response_head.hpp"

namespace http {
namespace {

class ExchangeErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http.exchange"; }
    std::string message(int value) const override
    {
        switch (static_cast<ExchangeError>(value)) {
        case ExchangeError::alreadyResponded: return "http: response already written";
        case ExchangeError::alreadyHandedOver: return "http: connection has been hijacked";
        }
        return "http: unknown error";
    }
};

} // namespace

const boost::system::error_category& exchangeErrorCategory()
{
    // Error categories are compared by address, so there must be a single instance.
    static const ExchangeErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(ExchangeError error)
{
    return {static_cast<int>(error), exchangeErrorCategory()};
}

Exchange::Exchange(ConnectionSocket& socket, std::unique_ptr<RequestState>& state, const Request& request,
                   bool closeAfter)
    : socket_(socket), state_(state), request_(request), closeAfter_(closeAfter)
{
}

Task<boost::system::error_code> Exchange::respond(unsigned status, std::string_view body)
{
    if (handedOver_)
        co_return ExchangeError::alreadyHandedOver;
    if (responded_)
        co_return ExchangeError::alreadyResponded;
    // Set before the write can suspend or fail: a response that got out only in part must not be
    // followed by another.
    responded_ = true;

    const bool bodyAllowed = statusAllowsBody(status);
    std::optional<std::size_t> contentLength;
    if (bodyAllowed && !header_.contains("Content-Length"))
        contentLength = body.size();
    if (!bodyAllowed || request_.method() == beast_http::verb::head)
        body = {};

    // An HTTP/1.0 client expects the close anyway; a 1.1 client is told.
    if (closeAfter_ && request_.version() >= 11 && !header_.contains("Connection"))
        header_.set("Connection", "close");
    std::string head = formatResponseHead(status, header_, contentLength, std::time(nullptr));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
    const boost::system::error_code ec = co_await socket_.writeAll(buffers);
    // The client may have part of a response, so the connection cannot carry another one.
    if (ec)
        closeAfter_ = true;
    co_return ec;
}

Task<boost::system::error_code> Exchange::replyError(unsigned status, std::string_view text)
{
    // A length set earlier was meant for another body; without it respond() counts this one.
    header_.erase("Content-Length");
    header_.set("Content-Type", "text/plain; charset=utf-8");
    header_.set("X-Content-Type-Options", "nosniff");
    std::string body(text);
    body.push_back('\n');
    // Awaited here rather than passed on, because `body` lives in this coroutine's frame and the
    // write refers to it.
    co_return co_await respond(status, body);
}

boost::system::result<HandOver> Exchange::handOver()
{
    if (handedOver_)
        return ExchangeError::alreadyHandedOver;
    if (responded_)
        return ExchangeError::alreadyResponded;
    handedOver_ = true;
    // Must be read before the next line empties the buffer.
    const bool buffered = state_->buffer.size() != 0;
    state_->buffer = {};
    return HandOver{std::move(socket_), buffered};
}

} // namespace http
