// The --report page: one self-contained HTML file with what was run (when, the command
// line, against what), the verdict with its thresholds, the first error texts, inline SVG
// charts over the run's time (the stages and the close phase shaded), the latency
// histograms and the text summary.
#pragma once

#include <string>

#include "results/run_result.hpp"
#include "results/run_summary.hpp"

namespace wsload {

std::string reportHtml(const RunResult& result, const Verdict& verdict);

} // namespace wsload
