// Samples are added to the last family only; one started with no samples is still written
// with its HELP and TYPE lines.
#include "metrics/metrics_page.hpp"

#include <prometheus/text_serializer.h>

#include <limits>

namespace wsload {

// Collects metric families in the client library's own structs and serializes them in one go.
// gauge(), counter() and histogram() append an empty family through family(), and both sample()
// overloads add to the back of that list. A family must therefore be started before the first
// sample, as back() on an empty vector is undefined.
MetricsPage& MetricsPage::family(std::string name, std::string help, prometheus::MetricType type)
{
    families_.push_back({std::move(name), std::move(help), type, {}});
    return *this;
}

MetricsPage& MetricsPage::gauge(std::string name, std::string help)
{
    return family(std::move(name), std::move(help), prometheus::MetricType::Gauge);
}

MetricsPage& MetricsPage::counter(std::string name, std::string help)
{
    return family(std::move(name), std::move(help), prometheus::MetricType::Counter);
}

MetricsPage& MetricsPage::histogram(std::string name, std::string help)
{
    return family(std::move(name), std::move(help), prometheus::MetricType::Histogram);
}

MetricsPage& MetricsPage::sample(const MetricLabels& labels, double value)
{
    prometheus::ClientMetric metric;
    metric.label = labels;
    // The serializer reads the member that fits the family's type, so the value has to go into
    // that one.
    if (families_.back().type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    families_.back().metric.push_back(std::move(metric));
    return *this;
}

MetricsPage& MetricsPage::sample(const MetricLabels& labels, const LatencyHistogram& latencies)
{
    prometheus::ClientMetric metric;
    metric.label = labels;
    const auto buckets = latencies.buckets();
    // Both carry on from bound to bound, because a Prometheus bucket counts everything up to its
    // bound. Latency buckets ending at 90, 240 and 260 us with counts 2, 3 and 1 give 2 at 100 us,
    // 5 at 250 and 6 at 500.
    std::size_t next = 0;
    std::uint64_t cumulative = 0;
    for (std::uint64_t bound : histogramBoundsMicros) {
        // Each pass takes one bucket; they are in increasing order.
        while (next < buckets.size() && buckets[next].highMicros <= bound)
            cumulative += buckets[next++].count;
        metric.histogram.bucket.push_back({cumulative, static_cast<double>(bound) / 1e6});
    }
    metric.histogram.bucket.push_back({latencies.count(), std::numeric_limits<double>::infinity()});
    metric.histogram.sample_count = latencies.count();
    metric.histogram.sample_sum = static_cast<double>(latencies.sumMicros()) / 1e6;
    families_.back().metric.push_back(std::move(metric));
    return *this;
}

std::string MetricsPage::text() const
{
    return prometheus::TextSerializer().Serialize(families_);
}

} // namespace wsload
