// Everything a finished load run knows about itself, for the summary and the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "worker_report.hpp"

namespace wsload {

struct TimelineSample {
    double seconds = 0;           // since the start
    std::uint64_t held = 0;
    std::uint64_t connected = 0;  // handshakes completed so far
    std::optional<std::int64_t> serverCount;
};

struct RunResult {
    std::string url;
    std::uint64_t target = 0;
    std::uint64_t peakHeld = 0;
    std::size_t procs = 0;
    double secondsToReach = 0; // from the start to the last completed handshake
    double heldSeconds = 0;
    double closeSeconds = 0;
    CloseMode closeMode = CloseMode::graceful;
    bool interrupted = false;
    bool watched = false;
    WorkerReport totals;
    std::optional<std::int64_t> serverCount; // the last one seen
    std::vector<TimelineSample> timeline;

    bool reached() const { return peakHeld >= target; }
    double setupRate() const
    {
        return secondsToReach > 0 ? static_cast<double>(totals.connected) / secondsToReach : 0;
    }
};

} // namespace wsload
