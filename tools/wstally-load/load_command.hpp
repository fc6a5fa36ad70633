// A load run as the user starts it: the work split over worker processes, live progress,
// the hold, the closing, then the summary and the report.
#pragma once

#include "command_line.hpp"

namespace wsload {

// 0 when the target number of connections was held at once, else 1.
int runLoad(const LoadOptions& options);

} // namespace wsload
