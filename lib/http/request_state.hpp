// What the HTTP layer keeps while it reads and answers one request: the read buffer and the
// parser. It lives on the heap, only while a request is in progress, so that an idle
// connection and an upgraded one keep none of it.
#pragma once

#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/discard_body.hpp"
#include "http/types.hpp"

namespace http {

inline constexpr std::size_t headerLimit = 1 << 20;

// Beast keeps each header field in at most 64 KiB and throws beyond that, from inside the
// read's completion where nothing could catch it. Refuse such a field as too large instead.
class RequestParser : public beast_http::request_parser<DiscardBody> {
    static constexpr std::size_t fieldLimit = 65535 - 2;

    void on_field_impl(beast_http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::system::error_code& ec) override
    {
        if (nameString.size() > fieldLimit || value.size() > fieldLimit) {
            ec = beast_http::error::header_limit;
            return;
        }
        get().insert(name, nameString, value);
    }
};

struct RequestState {
    boost::beast::flat_buffer buffer;
    std::optional<RequestParser> parser;

    const Request& request() const { return parser->get(); }
};

} // namespace http
