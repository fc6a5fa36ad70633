// The timelines of runs made at the same time (on several machines, say), summed second by
// second, each from its own run's start: what merge charts.
#pragma once

#include <string>
#include <vector>

#include "results/run_result.hpp"

namespace wsload {

struct RunTimeline {
    // What the run's server count counted: runs against the same servers read the same
    // count, which is taken once; runs against other servers add theirs.
    std::string servers;
    std::vector<TimelineSample> samples; // in time order, as the summary's "timeline" has them
};

// One sample a second, at 0, 1, ..., and one at the end of the longest run. Each run counts with
// its sample for that second (its first at or past it, within the second: the one
// --json-lines wrote), else with its latest before it (its last once it has ended; nothing
// before its first); counts add up. The server count is the sum over the
// groups of runs with the same servers of the group's freshest count (that of the run whose
// sample is the latest, the highest of those), unknown while no run knows one. The stage is the first run's that is in one; closing, once any run closes.
std::vector<TimelineSample> sumBySecond(const std::vector<RunTimeline>& runs);

} // namespace wsload
