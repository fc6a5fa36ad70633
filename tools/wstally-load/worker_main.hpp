// The worker process: runs its share of the load and reports to the parent over standard
// output. The parent starts workers with workerEnvironment set, so that workers need no
// option of their own on the command line.
#pragma once

#include <string_view>

#include "command_line.hpp"

namespace wsload {

// "NAME=1": marks a process as a worker.
inline constexpr std::string_view workerEnvironment = "WSTALLY_LOAD_WORKER=1";

// True in a process started as a worker.
bool isWorkerProcess();

// Returns the exit status. Closing starts on "close" over standard input, at its end (the
// parent is gone) or on SIGTERM; SIGINT is left to the parent.
int runWorker(const LoadOptions& options);

} // namespace wsload
