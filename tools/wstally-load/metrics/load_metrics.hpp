// The /metrics page of a load run (--metrics): connections open, opened, failed by kind,
// dropped and closed, each per target; the handshake and ping latencies as Prometheus
// histograms, and with --watch each count URL's count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "results/run_result.hpp"

namespace wsload {

// With --watch: a count URL and its latest count, nullopt while it does not answer.
struct WatchedCount {
    std::string url;
    std::optional<std::int64_t> count;
};

std::string loadMetrics(const RunResult& result, const WorkerReport& total, const std::vector<WatchedCount>& watched = {});

} // namespace wsload
