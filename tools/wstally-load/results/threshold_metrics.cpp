// Counts carry their base for "%": the target for connections, the attempts for failures,
// the opened connections for drops and closes, this run's open connections at the same
// moment for the server's count.
#include "results/threshold_metrics.hpp"

#include <algorithm>
#include <cstdio>

#include "values/number_text.hpp"

namespace wsload {
namespace {

// Turns a named metric and a run's result into a number with its printable text, and judges
// thresholds on that number. Latency names lose their prefix and are read from a histogram, the
// server count and the rates have branches of their own, and the remaining counts share one
// percentage step at the end of metricValue. A metric without a sample has an empty value beside
// an "n/a" text, and evaluateThresholds lets such a threshold fail. Latencies go from microseconds
// to milliseconds, so 2500 becomes 2.5.
MetricValue latencyValue(const LatencyHistogram& histogram, std::string_view which)
{
    std::optional<double> micros;
    if (which == "max" || which == "min") {
        if (auto extreme = which == "max" ? histogram.maxMicros() : histogram.minMicros())
            micros = static_cast<double>(*extreme);
    } else if (which == "mean") {
        // An empty histogram has no mean; the test also keeps the division from running with a
        // zero count.
        if (histogram.count() > 0)
            micros = static_cast<double>(histogram.sumMicros()) / static_cast<double>(histogram.count());
    } else {
        // A name that matches none of the four falls through to the 0.999 quantile, so a new
        // latency metric needs its own case here.
        const double q = which == "p50"   ? 0.5
                         : which == "p90" ? 0.9
                         : which == "p95" ? 0.95
                         : which == "p99" ? 0.99
                                          : 0.999;
        micros = histogram.quantileMicros(q);
    }
    if (!micros)
        return {std::nullopt, "n/a"};
    return {*micros / 1000.0, formatLatency(micros)};
}

} // namespace

MetricValue metricValue(const MetricInfo& metric, const RunResult& run, bool percent)
{
    const WorkerReport& t = run.totals;
    const std::string_view name = metric.name;
    // The 10 and the 5 below are the lengths of the prefixes "handshake_" and "ping_"; they must
    // change together with them.
    if (name.starts_with("handshake_"))
        return latencyValue(t.handshake, name.substr(10));
    if (name.starts_with("ping_"))
        return latencyValue(t.pingRoundTrip, name.substr(5));
    if (name == "setup_rate") {
        auto rate = run.setupRate();
        return {rate, rate ? rateText(*rate) : "n/a"};
    }
    if (name == "time_to_reach")
        return {run.secondsToReach, run.secondsToReach ? secondsText(*run.secondsToReach) : "n/a"};
    if (name == "server_count") {
        // Judged on a reading from every count URL: a partial sum would fail for the wrong reason.
        const auto& reading = run.serverCount;
        if (!reading)
            return {std::nullopt, "n/a (no server count)"};
        if (!reading->complete())
            return {std::nullopt, "n/a (" + std::to_string(reading->urlsUp) + " of " + std::to_string(reading->urls) +
                                      " count URLs answered)"};
        const double count = static_cast<double>(reading->count);
        if (!percent)
            return {count, countText(count)};
        // Only a percentage needs open connections: the plain count has returned by now. With 590
        // counted and 600 open the share is 98.33; it passes 100 when the server counts more than
        // this run holds.
        if (reading->open == 0)
            return {std::nullopt, "n/a (nothing open)"};
        const double share = 100.0 * count / static_cast<double>(reading->open);
        return {share, percentText(share)};
    }

    // The attempts are the base unless a branch replaces it, so "opened" and the failure kinds are
    // shares of the handshakes started.
    double count = 0, base = static_cast<double>(t.started);
    if (name == "connections") {
        count = static_cast<double>(run.peakHeld);
        base = static_cast<double>(run.target);
    } else if (name == "opened") {
        count = static_cast<double>(t.connected);
    } else if (name == "failures") {
        count = static_cast<double>(t.failed());
    } else if (name == "dropped" || name == "no_echo" || name == "gave_up" || name == "unanswered") {
        count = static_cast<double>(name == "dropped"   ? t.dropped
                                    : name == "no_echo" ? t.close.noEcho
                                    : name == "gave_up" ? t.close.gaveUp
                                                        : t.close.noEcho + t.close.gaveUp);
        base = static_cast<double>(t.connected);
    } else {
        // The key of a failure kind is the metric's name. A name that matches no kind leaves the
        // count at 0.
        for (FailureKind kind : allFailureKinds)
            if (failureKey(kind) == name)
                count = static_cast<double>(t.failures[static_cast<std::size_t>(kind)]);
    }
    if (!percent)
        return {count, countText(count)};
    // Without a base a percentage has no sample, while the plain count above is still returned as
    // 0. Otherwise 3 drops of 1200 opened connections give 0.25.
    if (base == 0)
        return {std::nullopt, "n/a"};
    const double share = 100.0 * count / base;
    return {share, percentText(share)};
}

std::vector<ThresholdResult> evaluateThresholds(const std::vector<Threshold>& thresholds, const RunResult& run)
{
    std::vector<ThresholdResult> results;
    for (const Threshold& threshold : thresholds) {
        ThresholdResult result{threshold, {}, false};
        // A metric missing from the catalogue leaves the result as it was initialised: no value
        // and not passed.
        if (const MetricInfo* metric = findMetric(threshold.metric)) {
            result.actual = metricValue(*metric, run, threshold.percent);
            result.passed = result.actual.value && compare(*result.actual.value, threshold.comparison, threshold.value);
        }
        results.push_back(std::move(result));
    }
    return results;
}

} // namespace wsload
