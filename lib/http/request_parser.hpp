// The request parser: Beast's HTTP/1.1 parser, with every part of the head copied into a
// Request of our own (no per-field size limit, nothing that can throw on a long value) and
// every body byte dropped as it arrives. Limits: 1 MiB for the header block, none on bodies.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/head_budget.hpp"
#include "http/request.hpp"

namespace http {

inline constexpr std::size_t headerLimit = 1 << 20;

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    Request& request() { return request_; }

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::system::error_code;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}

    Request request_;
};

// What the HTTP layer keeps while it reads one request: the read buffer, the parser, and the
// request's claim on the server's budget for long heads. It lives on the heap only while a
// request is read, so that an idle connection keeps none of it.
struct RequestState {
    // Without a budget (tests that hand a state in), heads are held to headerLimit only.
    explicit RequestState(HeadBudget* budget = nullptr) noexcept : claim(budget) {}

    boost::beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    HeadClaim claim;
};

} // namespace http
