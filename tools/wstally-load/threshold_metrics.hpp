// The summary figures a --threshold can name, what each measures, and its value in a run.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "run_result.hpp"
#include "threshold.hpp"

namespace wsload {

enum class MetricKind : std::uint8_t { count, millis, seconds, rate };

struct MetricInfo {
    std::string_view name;
    MetricKind kind;
    bool hasPercent; // a count with a base to take a percentage of
    std::string_view help;
};

std::span<const MetricInfo> allMetrics();
// nullptr for an unknown name.
const MetricInfo* findMetric(std::string_view name);

// The metric's value in `run`, as a percentage of its base when `percent`.
MetricValue metricValue(const MetricInfo& metric, const RunResult& run, bool percent);

// Each threshold against `run`; one with no sample (n/a) fails.
std::vector<ThresholdResult> evaluateThresholds(const std::vector<Threshold>& thresholds, const RunResult& run);

} // namespace wsload
