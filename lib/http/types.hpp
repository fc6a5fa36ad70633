// The vocabulary of the HTTP layer: one executor type per event loop, sockets and timers
// whose operations are awaited as (error_code, value) tuples without extra frames.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/verb.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

using Executor = asio::io_context::executor_type;
using DefaultToken = asio::as_tuple_t<asio::deferred_t>;
using Socket = DefaultToken::as_default_on_t<asio::basic_stream_socket<asio::ip::tcp, Executor>>;
using Acceptor = DefaultToken::as_default_on_t<asio::basic_socket_acceptor<asio::ip::tcp, Executor>>;
using Timer = DefaultToken::as_default_on_t<
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>>;

template <typename T = void>
using Task = asio::awaitable<T, Executor>;

} // namespace http
