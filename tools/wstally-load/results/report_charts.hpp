// The report's charts of a run (or of runs merged): what was open, the set-up rate and the
// failures and drops over the run's time; the latency histograms.
#pragma once

#include <string>

#include "results/run_result.hpp"

namespace wsload {

// Connections open (with the server's count on the same axes, with --watch), the set-up
// rate, failures by kind and drops; nothing without a timeline (a merge of older summaries).
std::string timeChartsHtml(const RunResult& result);

// The handshake latency histogram, one per target with several targets (on the same
// latency ranges and count axis, to compare); the ping round trip's when there were pongs.
std::string latencyChartsHtml(const RunResult& result);

} // namespace wsload
