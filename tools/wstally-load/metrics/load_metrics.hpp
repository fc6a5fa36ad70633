// The /metrics page of a load run (--metrics): connections open, opened, failed by kind,
// dropped and closed, per target where the figure is kept per target, and the handshake and
// ping latencies as Prometheus histograms.
#pragma once

#include <string>

#include "results/run_result.hpp"

namespace wsload {

std::string loadMetrics(const RunResult& result, const WorkerReport& total);

} // namespace wsload
