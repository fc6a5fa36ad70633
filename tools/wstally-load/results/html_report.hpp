// The --report page: one self-contained HTML file with what was run (when, the command
// line, against what), the verdict with its thresholds, the first error texts, charts over
// the run's time (connections open beside the server's count, the set-up rate, failures by
// kind and drops; the stages and the close phase shaded), the latency histograms (one per
// target) and the text summary.
#pragma once

#include <string>

#include "results/run_result.hpp"
#include "results/run_summary.hpp"

namespace wsload {

std::string reportHtml(const RunResult& result, const Verdict& verdict);

} // namespace wsload
