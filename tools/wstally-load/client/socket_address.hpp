// An IPv4 or IPv6 socket address as one value type, with parsing and printing of literals.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "values/outcome.hpp"

namespace wsload {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "127.0.0.1" or "::1" (no brackets) with `port`; nullopt when `text` is not an IP literal.
std::optional<SocketAddress> parseIpLiteral(std::string_view text, std::uint16_t port = 0);

// The address without its port: "127.0.0.1", "::1".
std::string addressText(const SocketAddress& address);

// The address with its port, as --metrics takes it: "127.0.0.1:9464", "[::1]:9464".
std::string addressPortText(const SocketAddress& address);

// A --metrics address: "127.0.0.1:9464", "[::1]:9464" or "0.0.0.0:9464"; port 0 lets the
// system choose. Fails with a one-line message.
Outcome<SocketAddress> parseListenAddress(std::string_view text);

} // namespace wsload
