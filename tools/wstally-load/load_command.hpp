// A load run as the user starts it: the work split over worker processes, live progress,
// the hold (or the stages), the closing, then the summary, the report and the verdict.
#pragma once

#include "command_line.hpp"

namespace wsload {

// 0 when every threshold passed and every connection is accounted for; 1 when not, or when
// the run could not start; 2 when an output file cannot be written.
int runLoad(const LoadOptions& options);

} // namespace wsload
