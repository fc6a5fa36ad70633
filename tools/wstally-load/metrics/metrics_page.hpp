// A /metrics page: metric families as prometheus-cpp's collectors hand them over, written
// by its text serializer (format 0.0.4), so numbers and label values read as every
// Prometheus client writes them (le="0.1", +Inf). Built afresh for each request.
#pragma once

#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/latency_histogram.hpp"

namespace wsload {

using MetricLabels = std::vector<prometheus::ClientMetric::Label>;

class MetricsPage {
public:
    // Starts a family; the samples below go to the family started last.
    MetricsPage& gauge(std::string name, std::string help);
    MetricsPage& counter(std::string name, std::string help);
    MetricsPage& histogram(std::string name, std::string help);
    // A gauge's or a counter's sample.
    MetricsPage& sample(const MetricLabels& labels, double value);
    // A histogram's sample: a bucket per bound in seconds (histogramBoundsMicros), then
    // +Inf, the sum and the count. A bound counts the latency buckets that end at or below
    // it, so it is exact to the latencies' precision (1/128).
    MetricsPage& sample(const MetricLabels& labels, const LatencyHistogram& latencies);
    // The text exposition of the families in the order they were started.
    std::string text() const;

private:
    MetricsPage& family(std::string name, std::string help, prometheus::MetricType type);

    std::vector<prometheus::MetricFamily> families_;
};

// The histograms' bucket bounds: 100 us to 10 s.
inline constexpr std::uint64_t histogramBoundsMicros[] = {100,    250,     500,     1'000,     2'500,     5'000,
                                                          10'000, 25'000,  50'000,  100'000,   250'000,   500'000,
                                                          1'000'000, 2'500'000, 5'000'000, 10'000'000};

// The content type Prometheus expects for this format.
inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

} // namespace wsload
