#include "http/request_parser.hpp"

namespace http {

RequestParser::RequestParser()
{
    header_limit(headerLimit);
    body_limit(boost::none); // bodies are dropped as they arrive, so any length is fine
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                                    error_code&)
{
    request_ = Request(method, target, static_cast<unsigned>(version));
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&)
{
    request_.appendField(name, value);
}

} // namespace http
