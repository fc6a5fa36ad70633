// The end-of-run summary, as text for people or as one JSON object (with the metadata and
// histograms that "merge" reads back), and the verdict with the one-line explanation
// printed on standard error when a run fails.
#pragma once

#include <string>
#include <vector>

#include "run_result.hpp"
#include "threshold.hpp"

namespace wsload {

struct Verdict {
    std::vector<ThresholdResult> thresholds;
    bool passed = false; // every threshold passed and every connection is accounted for
};

Verdict judge(const RunResult& result);

std::string formatSummaryText(const RunResult& result, const Verdict& verdict);
std::string formatSummaryJson(const RunResult& result, const Verdict& verdict);

// Why the run failed, on one line: "threshold dropped==0 failed (2000): closed the
// connection without a close frame" and the like; empty when it passed.
std::string failureMessage(const RunResult& result, const Verdict& verdict);

} // namespace wsload
