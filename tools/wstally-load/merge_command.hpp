// "wstally-load merge a.json b.json ...": the --json summaries of runs made at the same time
// (from several machines, say) combined into one: counts add up, latency histograms merge
// exactly, connections at once is the sum of each run's peak, the per-second timelines and
// the handshakes' tenths of a second add up from each run's start, the server's count of
// runs against the same count URLs is taken once. Prints the combined summary and judges
// it by the runs' own thresholds (which must agree) or by merge's --threshold; writes
// --report like a run. Merging one run gives back that run.
#pragma once

#include <string>

#include "cli/command_line.hpp"
#include "results/run_result.hpp"
#include "values/outcome.hpp"

namespace wsload {

// One --json summary read back; fails with a message naming the file and the problem.
Outcome<RunResult> readSummary(const std::string& jsonText, const std::string& name);

// `into` gains `run`'s counts, histograms and details.
void mergeInto(RunResult& into, const RunResult& run);

// 0 when the combined run passes, 1 when not; 2 when the report cannot be created or the
// runs were judged by different thresholds and no --threshold says how to judge them; 3
// when an input cannot be read, is not a summary or is a run given already, or the report
// cannot be written after merging.
int runMerge(const MergeOptions& options);

} // namespace wsload
