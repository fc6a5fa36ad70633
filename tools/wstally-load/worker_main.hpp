// The worker process (the hidden --worker form): runs its share of the load and reports
// to the parent over standard output.
#pragma once

#include "command_line.hpp"

namespace wsload {

// Returns the exit status. Closing starts on "close" over standard input, at its end (the
// parent is gone) or on SIGTERM; SIGINT is left to the parent.
int runWorker(const LoadOptions& options);

} // namespace wsload
