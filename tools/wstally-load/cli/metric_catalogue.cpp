// The summary figures a --threshold can name: each one's kind, whether a percentage of it
// has a base, and what it measures (for --help). Their values in a run are the results'.
#include "cli/metric_catalogue.hpp"

namespace wsload {
namespace {

// Holds a fixed table of metrics and answers two questions about it: what is there, and which row
// has a given name. allMetrics shows the whole table in the order written here, and findMetric
// scans the same rows, so a row added here reaches both. In this table the counts have a
// percentage base and the latencies, the rate and the time have none; a new row must set its kind
// and that flag to agree. Nothing is written after compilation, so calls need no order or locking.
constexpr MetricInfo metrics[] = {
    {"connections", MetricKind::count, true, "most connections open at once (% of the target)"},
    {"opened", MetricKind::count, true, "handshakes completed (% of attempts)"},
    {"failures", MetricKind::count, true, "handshakes failed, all kinds (% of attempts)"},
    {"refused", MetricKind::count, true, "connections refused (% of attempts)"},
    {"reset", MetricKind::count, true, "connections reset during the handshake (% of attempts)"},
    {"timeout", MetricKind::count, true, "handshakes past --timeout (% of attempts)"},
    {"bad_handshake", MetricKind::count, true, "answers that were not a valid 101 (% of attempts)"},
    {"tls", MetricKind::count, true, "TLS handshakes failed (% of attempts)"},
    {"other", MetricKind::count, true, "other failures (% of attempts)"},
    {"dropped", MetricKind::count, true, "connections ended by the server before we closed them (% of opened)"},
    {"no_echo", MetricKind::count, true, "closes the server ended without an echo (% of opened)"},
    {"gave_up", MetricKind::count, true, "closings still unanswered after --close-timeout (% of opened)"},
    {"unanswered", MetricKind::count, true, "our close frames not answered: no_echo + gave_up (% of opened)"},
    {"server_count", MetricKind::count, true, "the server's count at the peak (% of our open then; --watch)"},
    {"handshake_p50", MetricKind::millis, false, "handshake latency, median (ms, or give s)"},
    {"handshake_p90", MetricKind::millis, false, "handshake latency, 90th percentile"},
    {"handshake_p95", MetricKind::millis, false, "handshake latency, 95th percentile"},
    {"handshake_p99", MetricKind::millis, false, "handshake latency, 99th percentile"},
    {"handshake_p999", MetricKind::millis, false, "handshake latency, 99.9th percentile"},
    {"handshake_max", MetricKind::millis, false, "handshake latency, the longest"},
    {"handshake_min", MetricKind::millis, false, "handshake latency, the shortest"},
    {"handshake_mean", MetricKind::millis, false, "handshake latency, the mean"},
    {"ping_p50", MetricKind::millis, false, "ping to pong round trip, median (with --ping-interval)"},
    {"ping_p90", MetricKind::millis, false, "ping round trip, 90th percentile"},
    {"ping_p95", MetricKind::millis, false, "ping round trip, 95th percentile"},
    {"ping_p99", MetricKind::millis, false, "ping round trip, 99th percentile"},
    {"ping_p999", MetricKind::millis, false, "ping round trip, 99.9th percentile"},
    {"ping_max", MetricKind::millis, false, "ping round trip, the longest"},
    {"ping_min", MetricKind::millis, false, "ping round trip, the shortest"},
    {"ping_mean", MetricKind::millis, false, "ping round trip, the mean"},
    {"setup_rate", MetricKind::rate, false, "handshakes a second, from the start to the last one"},
    {"time_to_reach", MetricKind::seconds, false, "seconds from the start to the last handshake"},
};

} // namespace

// The span refers to the static table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const MetricInfo> allMetrics()
{
    return metrics;
}

// Names are compared exactly, case included: "tls" is found and "TLS" is not. The pointer leads
// into the table, so callers may keep it but must not free it.
const MetricInfo* findMetric(std::string_view name)
{
    // Goes by reference, since the address of a copy would be dangling after the return. With two
    // rows of one name the first would win.
    for (const MetricInfo& metric : metrics)
        if (metric.name == name)
            return &metric;
    // Callers must test for this before they use the result.
    return nullptr;
}

} // namespace wsload
