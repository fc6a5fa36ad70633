// HAProxy's view of the fleet's backend, read from its statistics page (/stats;csv): each
// server's state, current sessions and last health check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fleettest {

struct BackendServer {
    std::string name;        // "wstally-<port>"
    std::string status;      // "UP", "DOWN", "UP 1/2", ...
    long currentSessions = 0; // scur: proxied connections open now
    std::string checkStatus; // "L7OK", "L4CON", ...
    std::string checkCode;   // the HTTP status of the last check, when there was one
};

// The servers of backend "wstally"; nullopt when the page cannot be read or parsed.
std::optional<std::vector<BackendServer>> readBackendServers(std::uint16_t statsPort);

} // namespace fleettest
