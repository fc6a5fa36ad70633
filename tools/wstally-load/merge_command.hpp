// "wstally-load merge a.json b.json ...": the --json summaries of runs made at the same time
// (from several machines, say) combined into one: counts add up, latency histograms merge
// exactly, connections at once is the sum of each run's peak, the per-second timelines add
// up second by second from each run's start. Prints the combined summary and judges it
// with --threshold (or the defaults); writes --report like a run.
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

// 0 when the combined run passes, 1 when not; 3 when an input cannot be read, is not a
// summary or is a run given already, or the report cannot be written.
int runMerge(const MergeOptions& options);

} // namespace wsload
