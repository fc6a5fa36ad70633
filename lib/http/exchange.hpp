// One request's response writer, handed to the handler: headers to set, one response to
// write, the plain-text error reply, and the hand-over of the connection itself.
#pragma once

#include <memory>
#include <string_view>

#include <boost/system/result.hpp>

#include "http/connection_socket.hpp"
#include "http/request.hpp"
#include "http/response_headers.hpp"
#include "http/types.hpp"

namespace http {

struct RequestState; // the parser and read buffer of the connection (connection.cpp)

// A connection taken over from the HTTP layer. `bufferedBeyondRequest` says whether the
// layer had already read bytes that follow the request; those bytes are gone.
struct HandOver {
    ConnectionSocket socket;
    bool bufferedBeyondRequest;
};

enum class ExchangeError { alreadyResponded = 1, alreadyHandedOver };
const boost::system::error_category& exchangeErrorCategory();
boost::system::error_code make_error_code(ExchangeError error);

class Exchange {
public:
    // `request` must outlive the Exchange; it stays valid after handOver() too.
    Exchange(ConnectionSocket& socket, std::unique_ptr<RequestState>& state, const Request& request,
             bool closeAfter);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Headers of the response; handlers set them before respond().
    ResponseHeaders& header() { return header_; }

    // Writes the status line, the headers, "Date", "Content-Length" where the status allows a
    // body, and the body unless the request was HEAD. Only the first call writes anything.
    Task<boost::system::error_code> respond(unsigned status, std::string_view body);

    // The plain-text error reply: drops "Content-Length", sets "Content-Type" to
    // "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff", keeps every
    // other header set so far, and sends `text` and a line feed.
    Task<boost::system::error_code> replyError(unsigned status, std::string_view text);

    // Takes the connection away from the HTTP layer. The read buffer is released here; the
    // Request stays valid until the handler returns, and nothing taken over points into it.
    boost::system::result<HandOver> handOver();

    bool responded() const { return responded_; }
    bool handedOver() const { return handedOver_; }
    bool closeAfter() const { return closeAfter_; }
    // Ends the connection once this response is out.
    void closeAfterResponse() { closeAfter_ = true; }

private:
    ConnectionSocket& socket_;
    std::unique_ptr<RequestState>& state_;
    const Request& request_;
    ResponseHeaders header_;
    bool closeAfter_;
    bool responded_ = false;
    bool handedOver_ = false;
};

} // namespace http

template <>
struct boost::system::is_error_code_enum<http::ExchangeError> : std::true_type {};
