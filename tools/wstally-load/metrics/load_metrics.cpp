// Names start with wstally_load_; counters end in _total, as Prometheus names them.
#include "metrics/load_metrics.hpp"

#include "metrics/metrics_page.hpp"

namespace wsload {

// Turns one snapshot of a load run into Prometheus text. Each family is started on a local page
// and its samples follow at once, because a sample joins the family started last. Targets are
// matched by index, with the URL from `result` and the figures from `total`, so both lists must
// keep the same order.
std::string loadMetrics(const RunResult& result, const WorkerReport& total, const std::vector<WatchedCount>& watched)
{
    MetricsPage page;
    // The pointer to member picks the tally field, so one loop serves several families. It stops
    // at the shorter list: with 3 targets and 2 tallies it writes 2 samples, and the third target
    // has no series rather than a zero.
    const auto perTarget = [&](std::uint64_t TargetTally::*field) {
        for (std::size_t i = 0; i < result.targets.size() && i < total.targets.size(); ++i)
            page.sample({{"target", result.targets[i].url}}, static_cast<double>(total.targets[i].*field));
    };
    page.gauge("wstally_load_target_connections", "Connections the run wants open at once at its peak.")
        .sample({}, static_cast<double>(result.target));
    page.gauge("wstally_load_open", "Connections open now.");
    perTarget(&TargetTally::held);
    page.counter("wstally_load_opened_total", "Handshakes completed.");
    perTarget(&TargetTally::connected);
    page.counter("wstally_load_dropped_total", "Connections ended by the server before we closed them.");
    perTarget(&TargetTally::dropped);
    page.counter("wstally_load_closed_total", "Connections we closed.");
    perTarget(&TargetTally::closed);
    page.counter("wstally_load_failed_total", "Handshakes failed, by target and kind.");
    for (std::size_t i = 0; i < result.targets.size() && i < total.targets.size(); ++i)
        for (FailureKind kind : allFailureKinds)
            page.sample({{"target", result.targets[i].url}, {"kind", std::string(failureKey(kind))}},
                        static_cast<double>(total.targets[i].failures[static_cast<std::size_t>(kind)]));
    page.histogram("wstally_load_handshake_seconds", "Handshake latency: connect to the 101.").sample({}, total.handshake);
    page.histogram("wstally_load_ping_seconds", "Round trip from a ping to its pong.").sample({}, total.pingRoundTrip);
    // With nothing watched the family is left out altogether. A server without a count gets no
    // sample, so its series is absent instead of reading 0.
    if (!watched.empty()) {
        page.gauge("wstally_load_server_connections",
                   "Connections a watched server counts, from its /ws-count (--watch), while it answers.");
        for (const WatchedCount& server : watched)
            if (server.count)
                page.sample({{"target", server.url}}, static_cast<double>(*server.count));
    }
    return page.text();
}

} // namespace wsload
