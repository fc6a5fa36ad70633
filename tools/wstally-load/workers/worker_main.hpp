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
};

// "WSTALLY_LOAD_WORKER=2/4" for the third of four workers.
std::string workerEnvironment(const WorkerSlot& slot);

// The slot of a process started as a worker; nullopt in any other.
std::optional<WorkerSlot> workerSlot();

// Returns the exit status. Closing starts on "close" over standard input, at its end (the
// parent is gone) or on SIGTERM; SIGINT is left to the parent.
int runWorker(const LoadOptions& options, const WorkerSlot& slot);

} // namespace wsload
