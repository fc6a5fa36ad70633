// "wstally-load watch": each server's count from its /ws-count and their sum, once a second,
// for as long as it runs; optionally served to Prometheus at --metrics ADDRESS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "client/count_subscriber.hpp"

namespace wsload {

// Prints "2026-01-02T03:04:05Z ws://10.0.0.1:8080/ws-count=5 ws://10.0.0.2:8080/ws-count=down(3s)
// total=5 up=1/2" lines (or --json objects) on standard output until the duration ends or a
// signal comes. 0 when it ends (--for or a signal) with every URL a count endpoint, whether
// up or not; 1 when a URL is not one or its TLS handshake fails; 3 when it cannot start (a
// host that does not resolve, trusted certificates that cannot be loaded, a --metrics
// address it cannot listen on).
int runWatch(const WatchOptions& options);

// The /metrics page of a watch: wstally_connections{target}, wstally_up{target},
// wstally_fleet_connections and wstally_fleet_servers_up.
std::string watchMetrics(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers);

} // namespace wsload
