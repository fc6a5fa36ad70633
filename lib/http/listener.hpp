// Opening the listening socket for a "host:port" text exactly as given: bracketed IPv6
// literals, names resolved, and a wildcard host ("", "0.0.0.0", "[::]") served through one
// dual-stack IPv6 socket where the system has IPv6.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "http/types.hpp"

namespace http {

// A failed network operation: "listen tcp 127.0.0.1:80: bind: Permission denied".
struct NetError {
    std::string text;
    const std::string& message() const { return text; }
};

struct HostPort {
    std::string host;
    std::string port;
};

// Splits at the last colon; a host in brackets may hold colons. Errors name the address.
boost::system::result<HostPort, NetError> splitHostPort(std::string_view address);

// "127.0.0.1:8080", "[::1]:8080"; an IPv4-mapped IPv6 address in its IPv4 form.
std::string describeEndpoint(const asio::ip::tcp::endpoint& endpoint);

// Opens, binds and listens. Blocks for name resolution; call it before serving starts.
boost::system::result<Acceptor, NetError> listenTcp(asio::io_context& loop, std::string_view address);

} // namespace http
