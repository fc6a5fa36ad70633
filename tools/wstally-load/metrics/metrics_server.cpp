// Non-blocking sockets; a response goes out with one send() (a metrics page is a few KB,
// well within a fresh socket's buffer), then the connection is closed.
#include "metrics/metrics_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "metrics/metrics_page.hpp"

namespace wsload {
namespace {

// Serves the metrics page over HTTP from the owner's poll loop, on non-blocking sockets. listen()
// opens the listener, addPollEntries() lists it and the clients, and after poll() handle() reads
// requests, drops clients that ran out of time and then accepts new ones. Entries and clients are
// matched by position, so clients_ must not change between addPollEntries() and handle(). An fd of
// -1 marks a client that is already closed and is erased in the same pass.
constexpr std::size_t maxClients = 16;
constexpr std::size_t maxRequest = 8192;
constexpr auto clientLimit = std::chrono::seconds(5);

std::string response(std::string_view status, std::string_view type, std::string_view body)
{
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

} // namespace

Outcome<std::unique_ptr<MetricsServer>> MetricsServer::listen(const SocketAddress& address)
{
    const std::string where = addressPortText(address);
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // The chain stops at the first call that fails, so errno belongs to that call. getsockname()
    // gives the port really bound, which matters when the address asks for port 0 and the system
    // picks one.
    if (fd < 0 || ::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return Failure{"cannot listen on " + where + " for --metrics: " + reason};
    }
    const std::uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::unique_ptr<MetricsServer>(new MetricsServer(fd, port));
}

MetricsServer::~MetricsServer()
{
    for (Client& client : clients_)
        ::close(client.fd);
    ::close(listener_);
}

void MetricsServer::addPollEntries(std::vector<pollfd>& entries) const
{
    // The listener goes first: handle() expects it at `first` and client i at first + 1 + i.
    entries.push_back({listener_, POLLIN, 0});
    for (const Client& client : clients_)
        entries.push_back({client.fd, POLLIN, 0});
}

void MetricsServer::handle(const std::vector<pollfd>& entries, std::size_t first,
                           const std::function<std::string()>& exposition)
{
    const auto now = std::chrono::steady_clock::now();
    // Not only POLLIN counts: on a hang-up or an error recv() reports it, and serve() closes the
    // client.
    for (std::size_t i = 0; i < clients_.size() && first + 1 + i < entries.size(); ++i)
        if (entries[first + 1 + i].revents != 0)
            serve(clients_[i], exposition);
    for (Client& client : clients_)
        if (client.fd >= 0 && now - client.since > clientLimit) {
            ::close(client.fd);
            client.fd = -1;
        }
    // Erasing waits until the loop by position is done, as removing a client earlier would shift
    // the rest against their entries.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd < 0; }),
                   clients_.end());
    // Accepting comes last, since new clients have no entry in this pass; slots freed above can be
    // reused at once.
    if (first < entries.size() && entries[first].revents != 0)
        acceptClients();
}

void MetricsServer::serveOneMoreScrape(std::chrono::microseconds limit, const std::function<std::string()>& exposition,
                                       const std::function<bool()>& stop)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // scrapes_ runs over the server's whole life, so only a rise above this value ends the wait.
    const std::uint64_t before = scrapes_;
    // Each pass waits at most 50 ms; ends by `end` at the latest.
    while (scrapes_ == before && !stop()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        std::vector<pollfd> entries;
        addPollEntries(entries);
        ::poll(entries.data(), entries.size(), static_cast<int>(std::min<long long>(left.count(), 50)));
        handle(entries, 0, exposition);
    }
}

void MetricsServer::acceptClients()
{
    // Bounded by the listen queue: each pass takes one connection.
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A connection over the limit is taken and closed, since one left in the queue would keep
        // the listener readable and make each poll() return at once.
        if (clients_.size() >= maxClients) {
            ::close(fd);
            continue;
        }
        clients_.push_back({fd, {}, std::chrono::steady_clock::now()});
    }
}

void MetricsServer::serve(Client& client, const std::function<std::string()>& exposition)
{
    char buffer[2048];
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        ::close(client.fd);
        client.fd = -1;
        return;
    }
    client.request.append(buffer, static_cast<std::size_t>(got));
    // A request may come in pieces, at most 2048 bytes per pass. It is answered at the blank line
    // or once 8192 bytes have gathered, whichever comes first.
    if (client.request.find("\r\n\r\n") == std::string::npos && client.request.size() < maxRequest)
        return;
    const std::string_view line = std::string_view(client.request).substr(0, client.request.find("\r\n"));
    std::string answer;
    // The space or question mark ends the path, so GET /metricsfoo gets the 404.
    if (line.starts_with("GET /metrics ") || line.starts_with("GET /metrics?")) {
        answer = response("200 OK", metricsContentType, exposition());
        ++scrapes_;
    } else if (line.starts_with("GET ") || line.starts_with("HEAD "))
        answer = response("404 Not Found", "text/plain; charset=utf-8", "404 page not found: try /metrics\n");
    else
        answer = response("405 Method Not Allowed", "text/plain; charset=utf-8", "GET /metrics only\n");
    // MSG_NOSIGNAL keeps a client that has gone away from ending the process with SIGPIPE.
    [[maybe_unused]] auto sent = ::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client.fd);
    client.fd = -1;
}

} // namespace wsload
