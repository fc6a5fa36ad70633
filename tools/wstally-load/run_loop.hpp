// The parent's loop over a running load: polls the workers' report pipes (and the /ws-count
// subscribers with --watch), samples the run every 250 ms, writes --json-lines once a
// second and the final moment, draws the progress line, and steers the phases: opening,
// holding (or the stages, then their last handshakes), closing. The closing waits for every
// worker's final report for as long as the workers make progress; a worker that makes none
// for --close-timeout and a grace is ended and its connections are counted as unaccounted
// for. A first SIGINT or SIGTERM closes at once; a second ends the closing.
//
// Each count message from a server is set beside this run's open count at the same moment:
// the workers are asked for a report when it comes, and the reading is complete once each
// has sent one.
#pragma once

#include <memory>
#include <vector>

#include "cli/command_line.hpp"
#include "client/count_subscriber.hpp"
#include "metrics/load_metrics.hpp"
#include "metrics/metrics_server.hpp"
#include "results/output_file.hpp"
#include "results/run_result.hpp"
#include "workers/worker_pool.hpp"

namespace wsload {

// How long past --close-timeout the parent waits for a closing worker that makes no progress.
inline constexpr auto finalReportGrace = std::chrono::seconds(5);

// What watches the run besides the workers, each optional.
struct RunObservers {
    std::vector<std::unique_ptr<CountSubscriber>> subscribers; // --watch: each count URL's
    // Each subscriber's count in the reading of the run's peak; empty while there is none.
    std::vector<std::optional<std::int64_t>> countsRead;
    MetricsServer* metrics = nullptr;                           // --metrics
    OutputFile* jsonLines = nullptr;                            // --json-lines
};

// Fills in result's timeline, peaks, times, totals, details, worker problems, the server's
// count at the peak and how the run was interrupted. The run begins now; its timeline
// counts from `timeZero` (the planned start with --start-at, a little before now).
void driveRun(const LoadOptions& options, WorkerPool& pool, RunObservers& observers, RunResult& result,
              std::chrono::steady_clock::time_point timeZero);

// The server count over the watched servers that answer; nullopt while none does.
std::optional<std::int64_t> watchedCount(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers);
// Each watched URL with its count, for the /metrics page.
std::vector<WatchedCount> watchedCounts(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers);

} // namespace wsload
