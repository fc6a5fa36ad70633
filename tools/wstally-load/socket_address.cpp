// Literal parsing with inet_pton and printing with inet_ntop.
#include "socket_address.hpp"

#include <arpa/inet.h>

namespace wsload {

// Converts between numeric IP text and a SocketAddress, in both directions and without name
// lookup. A colon selects IPv6, since an IPv4 literal cannot contain one; text that does not
// parse, such as a host name, gives nullopt.
std::optional<SocketAddress> parseIpLiteral(std::string_view text, std::uint16_t port)
{
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string literal(text);
    SocketAddress address;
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
    // INET6_ADDRSTRLEN has room for either family with its terminator.
    char text[INET6_ADDRSTRLEN] = {};
    // A family other than AF_INET6 is read as IPv4.
    if (address.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    }
    return text;
}

} // namespace wsload
