// The worker process: runs its share of the load and reports to the parent over standard
// output. The parent starts each worker with its place in the run in the environment
// (WSTALLY_LOAD_WORKER=w/procs), so that workers need no option of their own on the
// command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"

namespace wsload {

inline constexpr std::string_view workerVariable = "WSTALLY_LOAD_WORKER";

struct WorkerSlot {
    std::int64_t index = 0; // 0-based
    std::int64_t count = 1;
    // Sets up, reports once, then waits for "start" before opening anything (--start-at).
    bool waitsForStart = false;
};

// "WSTALLY_LOAD_WORKER=2/4" for the third of four workers, "2/4/start" if it waits for "start".
std::string workerEnvironment(const WorkerSlot& slot);

// The slot of a process started as a worker; nullopt in any other.
std::optional<WorkerSlot> workerSlot();

// Returns the exit status. Closing starts on "close" over standard input, at its end (the
// parent is gone) or on SIGTERM; SIGINT is left to the parent. A worker that waits for
// "start" and gets any of those instead ends without opening anything.
int runWorker(const LoadOptions& options, const WorkerSlot& slot);

} // namespace wsload
