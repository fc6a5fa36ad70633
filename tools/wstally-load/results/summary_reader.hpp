// A --json summary read back into a RunResult, for merge: every field a summary needs must
// be there, so a file that is not a wstally-load summary fails by name instead of adding
// zeros. A summary without a "timeline" (an older one) reads with an empty timeline.
#pragma once

#include <boost/json/value.hpp>

#include <string>

#include "results/run_result.hpp"
#include "values/outcome.hpp"

namespace wsload {

// `parsed` is the summary's JSON; a failure names `name` (the file) and the problem.
Outcome<RunResult> readSummaryJson(const boost::json::value& parsed, const std::string& name);

} // namespace wsload
