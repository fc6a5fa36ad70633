// Everything a finished load run knows about itself, for the summary, the JSON, the report
// and the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "threshold.hpp"
#include "worker_report.hpp"

namespace wsload {

struct TimelineSample {
    double seconds = 0;           // since the start
    std::uint64_t held = 0;
    std::uint64_t connected = 0;  // handshakes completed so far
    std::uint64_t failed = 0;     // handshakes failed so far
    std::uint64_t dropped = 0;
    std::optional<std::int64_t> serverCount;
    bool closing = false;         // the close phase had begun
    int stage = -1;               // with --stages: the stage running (0-based)
};

// How the run was made: for the JSON's "run" object and the report's header.
struct RunMetadata {
    std::string version;
    std::string startedAt;  // UTC, ISO 8601
    std::string host;       // the machine's name
    std::vector<std::string> commandLine;
};

// One target of a run with several: its URL, weight and most connections open at once.
// The rest of its figures are in the totals' TargetTally of the same index.
struct TargetResult {
    std::string url;
    std::int64_t weight = 1;
    std::uint64_t peakHeld = 0;
};

struct RunResult {
    RunMetadata meta;
    std::string url; // the target, or the targets separated by spaces
    std::vector<TargetResult> targets;
    std::uint64_t target = 0;    // connections wanted open at once (the highest stage level)
    std::uint64_t peakHeld = 0;
    std::size_t procs = 0;
    std::optional<double> secondsToReach; // from the start to the last completed handshake
    double heldSeconds = 0;
    double closeSeconds = 0;
    double runSeconds = 0;
    CloseMode closeMode = CloseMode::graceful;
    std::vector<LoadStage> stages;
    bool interrupted = false;
    bool watched = false;
    WorkerReport totals;
    // Connections of workers whose final report never came: in no bucket.
    std::uint64_t missing = 0;
    std::vector<std::string> workerProblems;
    std::optional<std::int64_t> serverCount; // the last one seen
    std::vector<TimelineSample> timeline;
    std::vector<FailureDetail> details;     // the first text of each failure kind
    std::vector<Threshold> thresholds;      // as given, or the defaults

    // Handshakes a second over the time from the start to the last completed handshake.
    std::optional<double> setupRate() const
    {
        if (!secondsToReach || *secondsToReach <= 0)
            return std::nullopt;
        return static_cast<double>(totals.connected) / *secondsToReach;
    }
};

// Handshakes completed in the second up to timeline[sample].
double setupRateAt(const std::vector<TimelineSample>& timeline, std::size_t sample);
// The highest of those over the run; nullopt with no handshake.
std::optional<double> busiestSecond(const std::vector<TimelineSample>& timeline);

} // namespace wsload
