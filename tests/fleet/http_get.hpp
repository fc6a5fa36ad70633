// One HTTP/1.0 GET to 127.0.0.1 for the fleet tests (HAProxy's statistics, Prometheus's API):
// the server closes after its reply, so the body is whatever comes before the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace fleettest {

struct HttpReply {
    int status = 0; // 0 when there was no reply
    std::string body;
};

HttpReply httpGet(std::uint16_t port, std::string_view target,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3));

// `text` with every byte outside [A-Za-z0-9-_.~] as %XX, for query parameters.
std::string percentEncode(std::string_view text);

} // namespace fleettest
