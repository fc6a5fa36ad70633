// URLs taken apart by Boost.URL (the refusals worded by url_problem) and names resolved by
// getaddrinfo.
#include "client/ws_endpoint.hpp"

#include <net/if.h>
#include <netdb.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

#include "client/url_problem.hpp"

namespace wsload {
namespace {

namespace urls = boost::urls;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    // The size is tested first because std::equal() reads as many characters of the text as the
    // prefix has.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower() is undefined for negative values, which a plain char may hold.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A zone in an IPv6 literal, "[fe80::1%25eth0]" (RFC 6874) or "[fe80::1%eth0]" (as ip(8)
// prints it), which Boost.URL 1.81 does not parse: the URL without it, and the zone as
// written after "%25" or "%" in `zone`.
std::string withoutZone(std::string_view url, std::optional<std::string>& zone)
{
    // The caller must have checked that "://" is there; otherwise npos + 3 would wrap round to 2.
    const auto open = url.find("://") + 3;
    const auto close = url.find(']', open);
    const auto percent = url.find('%', open);
    // With no "%" at all, percent is npos and so above close. A "%" after the bracket, as in
    // "[::1]/a%20b", belongs to the path and is left alone.
    if (open >= url.size() || url[open] != '[' || close == std::string_view::npos || percent > close)
        return std::string(url);
    const std::string_view written = url.substr(percent + 1, close - percent - 1);
    // Both "%25eth0" and "%eth0" come out as "eth0".
    zone = std::string(written.starts_with("25") ? written.substr(2) : written);
    return std::string(url.substr(0, percent)) + std::string(url.substr(close));
}

// The zone's interface (a name, or an index as a number) as the address's scope.
Outcome<Endpoint> withZone(Endpoint endpoint, const std::string& zone, const std::string& quoted)
{
    // An address that was never filled in has family 0, so it is refused here as well.
    if (endpoint.address.family() != AF_INET6 || zone.empty())
        return Failure{"bad IPv6 zone \"" + zone + "\" in URL " + quoted};
    // Names are tried before numbers, and if_nametoindex() returns 0 for an unknown one. Only then
    // is the zone read as an index, where the whole text must be digits and 0 is refused.
    unsigned index = ::if_nametoindex(zone.c_str());
    if (index == 0) {
        const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
        if (error != std::errc() || end != zone.data() + zone.size() || index == 0)
            return Failure{"no network interface \"" + zone + "\" for the zone in URL " + quoted};
    }
    reinterpret_cast<sockaddr_in6*>(&endpoint.address.storage)->sin6_scope_id = index;
    // The list still holds the copy made before the scope was set, so it is replaced.
    endpoint.addresses = {endpoint.address};
    return endpoint;
}

Outcome<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo() may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0 || found == nullptr)
        return Failure{"cannot resolve host \"" + host + "\": " + ::gai_strerror(status)};
    std::vector<SocketAddress> addresses;
    // Only kept entries count towards the limit. The resolver's order is preserved, so its first
    // usable address becomes the endpoint's.
    for (const addrinfo* entry = found; entry != nullptr && addresses.size() < maxAddresses; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage) || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6))
            continue;
        SocketAddress address;
        // Copied, as the list is freed before the addresses are used.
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
    // An IPv6 host is stored without brackets. They are put back so that the port stays distinct:
    // "::1" and 80 give "[::1]:80".
    const bool bracketed = host.find(':') != std::string::npos;
    return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Endpoint::url() const
{
    return (tls ? "wss://" : "ws://") + hostPort() + path;
}

Outcome<Endpoint> resolveEndpoint(Endpoint endpoint)
{
    // An address already set, from a literal or an earlier call, is kept without a lookup, so
    // calling this twice does no harm.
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

// Filters into a second list first, so the endpoint is unchanged when no address of the family
// exists and false is returned.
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
    // Leaving here when there are no sources is what allows the front() calls below.
    if (!resolved || sources.empty())
        return resolved;
    for (const SocketAddress& source : sources)
        if (source.family() != sources.front().family())
            return Failure{"the --source addresses must all be IPv4 or all IPv6"};
    // A host with both families keeps only the sources' one, since a socket bound to an IPv4
    // source cannot connect to an IPv6 address.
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
    // Quoted from the user's own text, zone included, and not from the shortened URL that is
    // parsed.
    const std::string quoted = "\"" + std::string(text) + "\"";
    if (!startsWithIgnoringCase(text, "ws://") && !startsWithIgnoringCase(text, "wss://"))
        return Failure{"not a ws:// or wss:// URL: " + quoted};
    std::optional<std::string> zone;
    // The parsed URL only refers to this string's characters, so it must live until the endpoint
    // has been filled.
    const std::string unzoned = withoutZone(text, zone);
    // The authority's problem, found by the caller, goes first. Only when that is empty are path,
    // query and fragment searched, and the general message is left for what neither explains.
    const auto refuse = [&](std::string problem) {
        if (problem.empty())
            problem = resourceProblem(unzoned, quoted);
        return Failure{problem.empty() ? "not a valid URL: " + quoted : problem};
    };
    const auto parsed = urls::parse_uri(unzoned);
    // Boost.URL 1.81 takes "ws://host:http/ws" as port "" and path "http/ws": after an
    // authority, a path that does not begin with "/" means the authority was cut short.
    if (!parsed || !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with("/")))
        return refuse(authorityProblem(unzoned, quoted));
    const urls::url_view url = *parsed;
    // User information, and an IPvFuture literal ("[v1.x]"), which has no address to use.
    if (url.has_userinfo() || url.host_type() == urls::host_type::ipvfuture)
        return refuse(authorityProblem(unzoned, quoted));
    Endpoint endpoint;
    // The prefix check above leaves just two schemes, so whatever is not wss is ws.
    endpoint.tls = url.scheme_id() == urls::scheme::wss;
    endpoint.port = endpoint.tls ? 443 : 80;
    // A registered name is looked up decoded ("ex%61mple" is "example"); an address is
    // taken as written.
    endpoint.host = url.host_type() == urls::host_type::name ? url.host_address() : std::string(url.encoded_host_address());
    const auto port = url.has_port() ? std::optional<std::string_view>(url.port()) : std::nullopt;
    // Needed even after a successful parse: "a%20b" decodes to a host with a space, and Boost.URL
    // does not limit the port to 65535.
    if (auto problem = hostPortProblem(endpoint.host, port, quoted); !problem.empty())
        return Failure{problem};
    // The digits and range were checked just above, so the result needs no test.
    if (port)
        std::from_chars(port->data(), port->data() + port->size(), endpoint.port);
    // As written: percent-encoding is the server's to decode. The fragment is not sent.
    endpoint.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    // Asks whether there is a query, not whether it is empty, so "/ws?" keeps its "?".
    if (url.has_query())
        endpoint.path += "?" + std::string(url.encoded_query());
    // A name fails here and leaves the address length at 0, which is what makes resolveEndpoint()
    // look it up.
    if (auto literal = parseIpLiteral(endpoint.host, endpoint.port)) {
        endpoint.address = *literal;
        endpoint.addresses = {*literal};
    }
    // The zone comes last because withZone() writes the scope into the address parsed just above.
    return zone ? withZone(std::move(endpoint), *zone, quoted) : endpoint;
}

} // namespace wsload
