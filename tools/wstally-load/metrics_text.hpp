// The Prometheus text exposition format (version 0.0.4): HELP and TYPE lines per metric
// family, then its samples, label values escaped as the format asks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "latency_histogram.hpp"

namespace wsload {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class MetricsText {
public:
    // Starts a family: "# HELP name help" and "# TYPE name type" (gauge, counter, histogram).
    MetricsText& family(std::string_view name, std::string_view type, std::string_view help);
    MetricsText& sample(std::string_view name, const MetricLabels& labels, double value);
    // name_bucket{le=...} for each bound in seconds, then +Inf, name_sum and name_count.
    // A bucket counts the histogram's buckets that end at or below the bound, so it is
    // exact to the histogram's precision (1/128).
    MetricsText& histogram(std::string_view name, const MetricLabels& labels, const LatencyHistogram& histogram);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The content type Prometheus expects for this format.
inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

} // namespace wsload
