// Names start with wstally_load_; counters end in _total, as Prometheus names them.
#include "load_metrics.hpp"

#include "metrics_text.hpp"

namespace wsload {

// Builds the Prometheus text page from the run's plan and the workers' summed report, declaring
// each family before its samples and returning the whole text at the end. Per-target labels come
// from `result.targets` and their numbers from `total.targets`, paired by position, so both lists
// must keep the same order.
std::string loadMetrics(const RunResult& result, const WorkerReport& total)
{
    MetricsText metrics;
    // The pointer to member lets one lambda serve each tally. It stops at the shorter list: with
    // three targets and two tallies, the third target gets no sample instead of a read past the
    // end.
    const auto perTarget = [&](std::string_view name, std::string_view type, std::string_view help,
                               std::uint64_t TargetTally::*field) {
        metrics.family(name, type, help);
        for (std::size_t i = 0; i < result.targets.size() && i < total.targets.size(); ++i)
            metrics.sample(name, {{"target", result.targets[i].url}}, static_cast<double>(total.targets[i].*field));
    };
    metrics.family("wstally_load_target_connections", "gauge", "Connections the run wants open at once at its peak.");
    metrics.sample("wstally_load_target_connections", {}, static_cast<double>(result.target));
    perTarget("wstally_load_open", "gauge", "Connections open now.", &TargetTally::held);
    perTarget("wstally_load_opened_total", "counter", "Handshakes completed.", &TargetTally::connected);
    perTarget("wstally_load_dropped_total", "counter", "Connections ended by the server before we closed them.",
              &TargetTally::dropped);
    perTarget("wstally_load_closed_total", "counter", "Connections we closed.", &TargetTally::closed);
    // Each kind in allFailureKinds gets a sample even at zero; the enum's value is its index into
    // `failures`.
    metrics.family("wstally_load_failed_total", "counter", "Handshakes failed, by kind.");
    for (FailureKind kind : allFailureKinds)
        metrics.sample("wstally_load_failed_total", {{"kind", std::string(failureKey(kind))}},
                       static_cast<double>(total.failures[static_cast<std::size_t>(kind)]));
    metrics.family("wstally_load_handshake_seconds", "histogram", "Handshake latency: connect to the 101.");
    metrics.histogram("wstally_load_handshake_seconds", {}, total.handshake);
    metrics.family("wstally_load_ping_seconds", "histogram", "Round trip from a ping to its pong.");
    metrics.histogram("wstally_load_ping_seconds", {}, total.pingRoundTrip);
    return metrics.text();
}

} // namespace wsload
