/*
 * Turns a "host:port" text into a listening TCP socket, and an endpoint back into text.
 * listenTcp() splits the address, checks the port, settles the IP address (a literal, a looked-up
 * name or a wildcard) and leaves it to openOn() to create, configure, bind and listen, in that
 * order. Each step reports failure as a NetError whose text begins with "listen tcp", and the
 * first failure ends the attempt.
 */
#include "http/listener.hpp"

#include <charconv>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>

namespace http {
namespace {

using asio::ip::tcp;

NetError addressError(std::string_view address, std::string_view what)
{
    return {"listen tcp: address " + std::string(address) + ": " + std::string(what)};
}

boost::system::result<unsigned short, NetError> parsePort(std::string_view port)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so `end` exposes "80x", and a
    // service name such as "http" fails outright. A number too large for unsigned sets ec. Port 0
    // passes, and the kernel then picks a free port at bind.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        return addressError(port, "invalid port");
    return static_cast<unsigned short>(value);
}

// Accepted sockets inherit these from the listener, which saves five system calls on every
// accept: Nagle off; keep-alive probes after 15 s of silence, every 15 s, giving up after 9,
// so a peer that vanished without a FIN or reset is noticed in about two and a half minutes.
void configureForAccepted(int fd)
{
    int on = 1;
    // The timing adds up to 15 s of silence and 9 probes 15 s apart: 15 + 9 * 15 = 150 s.
    int idle = 15;
    int interval = 15;
    int probes = 9;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

boost::system::result<Acceptor, NetError> openOn(asio::io_context& loop, const tcp::endpoint& endpoint,
                                                 bool dualStack, std::string_view address)
{
    auto fail = [&](std::string_view call, const boost::system::error_code& ec) {
        return NetError{"listen tcp " + std::string(address) + ": " + std::string(call) + ": " + ec.message()};
    };
    // Owns the descriptor from open() on, so each early return below closes it.
    Acceptor acceptor(loop.get_executor());
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec)
        return fail("socket", ec);
    // Has to come before bind. Set explicitly because the system's default may be IPv6 only.
    if (dualStack)
        acceptor.set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Done before listen(), so that even the first accepted connection inherits the options.
    configureForAccepted(acceptor.native_handle());
    acceptor.bind(endpoint, ec);
    if (ec)
        return fail("bind", ec);
    // The kernel cuts the backlog to net.core.somaxconn; ask for all it allows.
    acceptor.listen(65535, ec);
    if (ec)
        return fail("listen", ec);
    return acceptor;
}

bool systemHasIPv6()
{
    // Making a socket asks the kernel whether it supports the address family at all; it does not
    // tell whether an IPv6 address is configured.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

// Only splits, without checking that the host exists or the port is a number. "[::]:80" gives "::"
// and "80", the brackets removed; ":80" gives an empty host, which listenTcp() takes as a
// wildcard.
boost::system::result<HostPort, NetError> splitHostPort(std::string_view address)
{
    std::string_view host;
    std::string_view port;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos)
            return addressError(address, "missing ']' in address");
        if (close + 1 == address.size())
            return addressError(address, "missing port in address");
        // The last colon must directly follow the bracket. In "[::]:80" the bracket is at 3 and
        // the last colon at 4; "[::]:80:90" has a later colon, and "[::]x:80" has something else
        // after the bracket. The index is in range because the bracket is not the last character
        // here.
        if (close + 1 != address.rfind(':'))
            return addressError(address, address[close + 1] == ':' ? "too many colons in address"
                                                                   : "missing port in address");
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        // The search above stopped at the first ']', so only a stray '[' can turn up here.
        if (host.find_first_of("[]") != std::string_view::npos)
            return addressError(address, "unexpected '[' in address");
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos)
            return addressError(address, "missing port in address");
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // An IPv6 address without brackets ends here: "::" splits at its second colon and leaves
        // ":" as the host.
        if (host.find(':') != std::string_view::npos)
            return addressError(address, "too many colons in address");
        if (host.find_first_of("[]") != std::string_view::npos)
            return addressError(address, "unexpected '[' or ']' in address");
    }
    if (port.find_first_of("[]") != std::string_view::npos)
        return addressError(address, "unexpected ']' in address");
    return HostPort{std::string(host), std::string(port)};
}

boost::system::result<Acceptor, NetError> listenTcp(asio::io_context& loop, std::string_view address)
{
    auto parts = splitHostPort(address);
    if (!parts)
        return parts.error();
    auto port = parsePort(parts->port);
    if (!port)
        return port.error();

    boost::system::error_code ec;
    const std::string& host = parts->host;
    asio::ip::address ip;
    const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
    if (!wildcard) {
        ip = asio::ip::make_address(host, ec);
        if (ec) {
            // A name: prefer its first IPv4 address, as most servers listen there.
            asio::ip::basic_resolver<tcp, Executor> resolver(loop.get_executor());
            // Blocks the calling thread until the lookup ends. The service is left empty because
            // only the addresses are used; the port comes from parsePort(). This call also
            // overwrites the error left by make_address().
            auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
            if (ec || results.empty())
                return NetError{"listen tcp: lookup " + host + ": " +
                                (ec ? ec.message() : std::string("no such host"))};
            // The first result stands unless the loop finds an IPv4 one, so a name with only IPv6
            // addresses still works.
            ip = results.begin()->endpoint().address();
            for (const auto& entry : results)
                if (entry.endpoint().address().is_v4()) {
                    ip = entry.endpoint().address();
                    break;
                }
        }
        return openOn(loop, tcp::endpoint(ip, *port), false, address);
    }

    // One IPv6 socket that also takes IPv4 connections; IPv4 alone where there is no IPv6.
    if (host == "::" || systemHasIPv6())
        return openOn(loop, tcp::endpoint(tcp::v6(), *port), true, address);
    return openOn(loop, tcp::endpoint(tcp::v4(), *port), false, address);
}

} // namespace http

namespace http {

std::string describeEndpoint(const asio::ip::tcp::endpoint& endpoint)
{
    const asio::ip::address address = endpoint.address();
    // An IPv4 peer of the dual-stack listener is an IPv4 peer to the reader.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string() + ":" +
               std::to_string(endpoint.port());
    std::string text = address.to_string();
    // The brackets keep the address's own colons apart from the one before the port, the form
    // splitHostPort() accepts: "::" with port 80 becomes "[::]:80".
    if (address.is_v6())
        text = "[" + text + "]";
    return text + ":" + std::to_string(endpoint.port());
}

} // namespace http
