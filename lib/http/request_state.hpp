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

struct RequestState {
    boost::beast::flat_buffer buffer;
    std::optional<beast_http::request_parser<DiscardBody>> parser;

    const Request& request() const { return parser->get(); }
};

} // namespace http
