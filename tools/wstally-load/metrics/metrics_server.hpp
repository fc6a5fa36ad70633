// --metrics ADDRESS: a small HTTP/1.1 server that answers GET /metrics with the Prometheus
// text exposition, driven by poll() from the loop of the command that owns it (watch, or a
// load run's parent), and after a run for a bounded while of its own, so that the last
// scrape sees the final figures. Every connection gets one response and is closed; at most
// 16 are served at once, each for at most 5 s.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/socket_address.hpp"
#include "values/outcome.hpp"

namespace wsload {

class MetricsServer {
public:
    // Listens on `address`; fails with "cannot listen on 127.0.0.1:9464 for --metrics: reason".
    static Outcome<std::unique_ptr<MetricsServer>> listen(const SocketAddress& address);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Appends the entries to poll: the listener and every connection being served.
    void addPollEntries(std::vector<pollfd>& entries) const;
    // Serves what is ready; `entries` is what poll() filled, this server's entries starting
    // at `first`. `exposition` is called once per request for /metrics.
    void handle(const std::vector<pollfd>& entries, std::size_t first, const std::function<std::string()>& exposition);
    // /metrics responses sent so far.
    std::uint64_t scrapes() const { return scrapes_; }
    // Once the owner's loop is over: serves until one more /metrics response has gone out,
    // `limit` has passed, or `stop` says to (asked every 50 ms at most).
    void serveOneMoreScrape(std::chrono::microseconds limit, const std::function<std::string()>& exposition,
                            const std::function<bool()>& stop);

private:
    struct Client {
        int fd = -1;
        std::string request;
        std::chrono::steady_clock::time_point since;
    };
    explicit MetricsServer(int listener, std::uint16_t port) : listener_(listener), port_(port) {}
    void acceptClients();
    void serve(Client& client, const std::function<std::string()>& exposition);

    int listener_;
    std::uint16_t port_;
    std::vector<Client> clients_;
    std::uint64_t scrapes_ = 0;
};

} // namespace wsload
