// URL splitting by hand (the accepted form is small) and name resolution by getaddrinfo.
#include "client/ws_endpoint.hpp"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace wsload {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool parsePort(std::string_view text, std::uint16_t& port)
{
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long value = std::stol(std::string(text));
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

Outcome<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0 || found == nullptr)
        return Failure{"cannot resolve host \"" + host + "\": " + ::gai_strerror(status)};
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr && addresses.size() < maxAddresses; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage) || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        return Failure{"cannot resolve host \"" + host + "\": no IPv4 or IPv6 address"};
    return addresses;
}

} // namespace

std::string Endpoint::hostPort() const
{
    const bool bracketed = host.find(':') != std::string::npos;
    return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Endpoint::url() const
{
    return (tls ? "wss://" : "ws://") + hostPort() + path;
}

Outcome<Endpoint> resolveEndpoint(Endpoint endpoint)
{
    if (endpoint.address.length != 0) {
        if (endpoint.addresses.empty())
            endpoint.addresses = {endpoint.address};
        return endpoint;
    }
    auto addresses = resolve(endpoint.host, endpoint.port);
    if (!addresses)
        return Failure{addresses.error()};
    endpoint.addresses = std::move(*addresses);
    endpoint.address = endpoint.addresses.front();
    return endpoint;
}

bool keepAddressFamily(Endpoint& endpoint, int family)
{
    std::vector<SocketAddress> kept;
    for (const SocketAddress& address : endpoint.addresses)
        if (address.family() == family)
            kept.push_back(address);
    if (kept.empty())
        return false;
    endpoint.addresses = std::move(kept);
    endpoint.address = endpoint.addresses.front();
    return true;
}

Outcome<Endpoint> resolveForSources(Endpoint endpoint, const std::vector<SocketAddress>& sources)
{
    auto resolved = resolveEndpoint(std::move(endpoint));
    if (!resolved || sources.empty())
        return resolved;
    for (const SocketAddress& source : sources)
        if (source.family() != sources.front().family())
            return Failure{"the --source addresses must all be IPv4 or all IPv6"};
    if (!keepAddressFamily(*resolved, sources.front().family()))
        return Failure{"source address " + addressText(sources.front()) + " is not of " + resolved->host +
                       "'s address family"};
    return resolved;
}

int addressFamily(const Endpoint& endpoint)
{
    return endpoint.address.length != 0 ? endpoint.address.family() : AF_UNSPEC;
}

Outcome<Endpoint> parseWsUrl(std::string_view text)
{
    const std::string quoted = "\"" + std::string(text) + "\"";
    Endpoint endpoint;
    endpoint.tls = startsWithIgnoringCase(text, "wss://");
    if (!endpoint.tls && !startsWithIgnoringCase(text, "ws://"))
        return Failure{"not a ws:// or wss:// URL: " + quoted};
    if (endpoint.tls)
        endpoint.port = 443;
    std::string_view rest = text.substr(endpoint.tls ? 6 : 5);
    if (auto fragment = rest.find('#'); fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    const auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos)
        endpoint.path = rest[authorityEnd] == '/' ? std::string(rest.substr(authorityEnd))
                                                  : "/" + std::string(rest.substr(authorityEnd));
    if (authority.find('@') != std::string_view::npos)
        return Failure{"user information is not supported in URL " + quoted};

    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return Failure{"unclosed [ in URL " + quoted};
        endpoint.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return Failure{"bad host in URL " + quoted};
        hasPort = !after.empty();
        portText = hasPort ? after.substr(1) : std::string_view();
    } else {
        const auto colon = authority.rfind(':');
        hasPort = colon != std::string_view::npos;
        endpoint.host = std::string(authority.substr(0, colon));
        portText = hasPort ? authority.substr(colon + 1) : std::string_view();
        if (endpoint.host.find(':') != std::string::npos)
            return Failure{"an IPv6 host needs brackets in URL " + quoted};
    }
    if (endpoint.host.empty())
        return Failure{"missing host in URL " + quoted};
    if (hasPort && !parsePort(portText, endpoint.port))
        return Failure{"bad port \"" + std::string(portText) + "\" in URL " + quoted + " (1-65535)"};
    if (auto literal = parseIpLiteral(endpoint.host, endpoint.port)) {
        endpoint.address = *literal;
        endpoint.addresses = {*literal};
    }
    return endpoint;
}

} // namespace wsload
