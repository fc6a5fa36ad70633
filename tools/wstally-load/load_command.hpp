// A load run as the user starts it: the work split over worker processes, live progress,
// the hold (or the stages), the closing, then the summary, the report and the verdict.
#pragma once

#include "cli/command_line.hpp"

namespace wsload {

// A load run's exit statuses; an interrupted run exits with 128 + the signal's number (130
// after SIGINT, 143 after SIGTERM), whatever else it found.
inline constexpr int exitPassed = 0;     // every threshold passed
inline constexpr int exitFailed = 1;     // a threshold failed
inline constexpr int exitUsage = 2;      // a bad command line, or an output file that cannot be created
inline constexpr int exitIncomplete = 3; // the run could not be made, or its figures are incomplete

// Returns one of the statuses above.
int runLoad(const LoadOptions& options);

} // namespace wsload
