// The end-of-run summary, as text for people or as one JSON object (with the metadata and
// histograms that "merge" reads back), and the verdict with the one-line explanation
// printed on standard error when a run fails.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/threshold.hpp"
#include "results/run_result.hpp"

namespace wsload {

struct Verdict {
    std::vector<ThresholdResult> thresholds;
    bool complete = false; // every connection is accounted for and no worker went wrong
    bool passed = false;   // complete, not interrupted, and every threshold passed
};

Verdict judge(const RunResult& result);

// "graceful" or "abort", as the summary and the JSON name them.
const char* closeModeName(CloseMode mode);
// The percentiles every summary shows, by their JSON names.
inline constexpr std::pair<const char*, double> summaryQuantiles[] = {
    {"p50", 0.5}, {"p90", 0.9}, {"p95", 0.95}, {"p99", 0.99}, {"p999", 0.999}};

std::string formatSummaryText(const RunResult& result, const Verdict& verdict);
std::string formatSummaryJson(const RunResult& result, const Verdict& verdict);

// Why the run failed, on one line: "failed dropped==0 (2,000): dropped: closed the
// connection without a close frame", "interrupted by SIGINT during the hold" and the like;
// empty when it passed. `runName` (a merged run's input) names the run that was
// interrupted or lost a worker.
std::string failureMessage(const RunResult& result, const Verdict& verdict, const std::string& runName = {});

// "interrupted by SIGINT during the hold"; "interrupted" alone where neither is known.
std::string interruptionText(const RunResult& result);

} // namespace wsload
