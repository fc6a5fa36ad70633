// Literal parsing with inet_pton and printing with inet_ntop; HOST:PORT split by hand.
#include "client/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace wsload {

// Converts between text and socket addresses for IPv4 and IPv6. parseIpLiteral() fills the
// storage, family, port and length together, and parseListenAddress() relies on it once it has
// split off the port. Going back, addressPortText() adds brackets and port to what addressText()
// prints. The family kept in the storage decides which sockaddr layout is read, so it must match
// what was written.
std::optional<SocketAddress> parseIpLiteral(std::string_view text, std::uint16_t port)
{
    // inet_pton() needs a terminated string, which a string_view does not promise.
    const std::string literal(text);
    SocketAddress address;
    // Every IPv6 literal has a colon and no IPv4 one does, so the family is known before parsing.
    if (literal.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        if (::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) != 1)
            return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof *v6;
        return address;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) != 1)
        return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof *v4;
    return address;
}

std::string addressText(const SocketAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    }
    return text;
}

std::string addressPortText(const SocketAddress& address)
{
    const bool v6 = address.family() == AF_INET6;
    const in_port_t port = v6 ? reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port
                              : reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port;
    return (v6 ? "[" + addressText(address) + "]" : addressText(address)) + ":" + std::to_string(ntohs(port));
}

Outcome<SocketAddress> parseListenAddress(std::string_view text)
{
    const std::string quoted = "\"" + std::string(text) + "\"";
    // The last colon is the port's: "[::1]:9464" splits into "[::1]" and "9464".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return Failure{"invalid --metrics address " + quoted + ": want HOST:PORT, e.g. 127.0.0.1:9464"};
    std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
    if (host.starts_with("[") && host.ends_with("]"))
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end check refuses "9464x", and the range check must come before the cast below, which
    // would turn 65536 into 0.
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return Failure{"invalid port in --metrics address " + quoted + " (0-65535)"};
    auto address = parseIpLiteral(host, static_cast<std::uint16_t>(port));
    if (!address)
        return Failure{"invalid --metrics address " + quoted + ": the host must be an IP address"};
    return *address;
}

} // namespace wsload
