// A ws:// URL taken apart and its host resolved: where to connect and what to ask for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/socket_address.hpp"
#include "values/outcome.hpp"

namespace wsload {

struct Endpoint {
    std::string host;        // a name decoded; an IPv6 literal without its brackets and zone
    std::uint16_t port = 80;
    std::string path = "/";  // as written, with any query
    bool tls = false;        // wss://
    SocketAddress address;   // host resolved, with the port; set by resolveEndpoint()
    // Every address the host resolved to, in the resolver's order (address is the first);
    // connections try them in turn.
    std::vector<SocketAddress> addresses;

    // "127.0.0.1:8080" or "[::1]:8080": the Host header and the label in output.
    std::string hostPort() const;
    std::string url() const;
};

// ws://HOST[:PORT][/PATH][?QUERY][#FRAGMENT] or wss://, the scheme in any case, parsed by
// Boost.URL. HOST is a name (percent-decoded), an IPv4 address or an IPv6 one in brackets,
// with a zone as "%25eth0" or "%eth0"; PATH and QUERY are kept as written ("/" when there
// is no path), the fragment dropped. Fails with a one-line message for another scheme, user
// information, a missing or malformed host, a port outside 1-65535 or empty, an unknown
// zone, or a character that must be percent-encoded. An IP literal host is resolved at
// once; a name is left for resolveEndpoint(), so that a lookup failure is a failed run,
// not a usage error.
Outcome<Endpoint> parseWsUrl(std::string_view text);

// At most this many of a host's addresses are kept.
inline constexpr std::size_t maxAddresses = 16;

// Looks the host up (getaddrinfo, every answer in its order) unless it already is an
// address. Fails with "cannot resolve host ...".
Outcome<Endpoint> resolveEndpoint(Endpoint endpoint);

// resolveEndpoint(), then, with --source addresses (all of one family), only the target's
// addresses of their family. Fails when the host has none of that family.
Outcome<Endpoint> resolveForSources(Endpoint endpoint, const std::vector<SocketAddress>& sources);

// Keeps only the addresses of `family` (AF_INET, AF_INET6); false when none is left, and
// then the endpoint is unchanged.
bool keepAddressFamily(Endpoint& endpoint, int family);

// The family of the endpoint's address once known, else AF_UNSPEC.
int addressFamily(const Endpoint& endpoint);

} // namespace wsload
