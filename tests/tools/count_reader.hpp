// A /ws-count subscriber built on the raw test client: reads the server's count frames
// until the count is the one a test waits for; and held /ws clients for it to count.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/raw_client.hpp"

namespace tooltest {

class CountReader {
public:
    // Connects to 127.0.0.1:port and completes the /ws-count handshake (fails the test if not).
    explicit CountReader(std::uint16_t port);

    // Reads counts (one arrives each second) until one equals `expected` or `timeout`
    // passes; returns the last count read.
    std::optional<std::int64_t> waitFor(std::int64_t expected, std::chrono::milliseconds timeout);
    // The next count the server announces (within a second).
    std::optional<std::int64_t> nextCount();

private:

    testsupport::RawClient client_;
};

// `count` connections upgraded on 127.0.0.1:port's /ws (fails the test if one is not).
std::vector<testsupport::RawClient> openWebSockets(std::uint16_t port, int count);

} // namespace tooltest
