// Debian's Prometheus server, started by a test on a free loopback port with a throw-away
// storage directory, scraping given targets once a second; queried through its HTTP API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fleettest {

struct ScrapeTarget {
    std::string job;
    std::string address; // "127.0.0.1:PORT"
    std::string metricsPath = "/metrics";
};

class PrometheusServer {
public:
    // Writes the configuration, starts /usr/bin/prometheus and waits (up to 15 s) until it
    // reports ready. Fails the test and returns nullopt otherwise.
    static std::optional<PrometheusServer> start(const std::vector<ScrapeTarget>& targets);

    ~PrometheusServer();
    PrometheusServer(PrometheusServer&& other) noexcept;
    PrometheusServer& operator=(PrometheusServer&&) = delete;
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // The value of an instant query whose result is one sample; nullopt otherwise.
    std::optional<double> query(const std::string& expression) const;
    // Queries until the value is `expected`; the last value seen (nullopt if none).
    std::optional<double> waitForValue(const std::string& expression, double expected,
                                       std::chrono::milliseconds timeout) const;
    std::string log() const;

private:
    PrometheusServer() = default;

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string directory_;
};

} // namespace fleettest
