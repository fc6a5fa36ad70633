// A --threshold metric's value in a run, and each threshold judged against it.
#pragma once

#include <vector>

#include "cli/metric_catalogue.hpp"
#include "cli/threshold.hpp"
#include "results/run_result.hpp"

namespace wsload {

// The metric's value in `run`, as a percentage of its base when `percent`.
MetricValue metricValue(const MetricInfo& metric, const RunResult& run, bool percent);

// Each threshold against `run`; one with no sample (n/a) fails.
std::vector<ThresholdResult> evaluateThresholds(const std::vector<Threshold>& thresholds, const RunResult& run);

} // namespace wsload
