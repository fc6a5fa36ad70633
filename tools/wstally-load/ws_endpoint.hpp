// A ws:// URL taken apart and its host resolved: where to connect and what to ask for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "outcome.hpp"
#include "socket_address.hpp"

namespace wsload {

struct Endpoint {
    std::string host;        // as written; an IPv6 literal without its brackets
    std::uint16_t port = 80;
    std::string path = "/";  // with any query
    SocketAddress address;   // host resolved, with the port

    // "127.0.0.1:8080" or "[::1]:8080": the Host header and the label in output.
    std::string hostPort() const;
    std::string url() const;
};

// ws://HOST[:PORT][/PATH]. Fails with a one-line message for another scheme, a missing
// host, a port outside 1-65535 or a host that does not resolve.
Outcome<Endpoint> parseWsUrl(std::string_view text);

} // namespace wsload
