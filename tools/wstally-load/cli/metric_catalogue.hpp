// The summary figures a --threshold can name, what kind each is and what it measures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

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

} // namespace wsload
