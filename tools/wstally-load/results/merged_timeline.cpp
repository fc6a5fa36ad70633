// A run's samples are walked once: each second moves its cursor forward.
#include "results/merged_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace wsload {

std::vector<TimelineSample> sumBySecond(const std::vector<RunTimeline>& runs)
{
    double end = 0;
    for (const RunTimeline& run : runs)
        if (!run.samples.empty())
            end = std::max(end, run.samples.back().seconds);
    const auto lastSecond = static_cast<std::size_t>(std::ceil(end - 1e-9));
    std::vector<std::size_t> next(runs.size(), 0); // per run, the first sample not yet reached
    std::vector<TimelineSample> summed;
    for (std::size_t second = 0; second <= lastSecond; ++second) {
        TimelineSample sum;
        sum.seconds = static_cast<double>(second);
        std::map<std::string, std::int64_t> countByServers;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const std::vector<TimelineSample>& samples = runs[r].samples;
            while (next[r] < samples.size() && samples[next[r]].seconds <= sum.seconds + 0.5)
                ++next[r];
            if (next[r] == 0)
                continue;
            const TimelineSample& at = samples[next[r] - 1];
            sum.held += at.held;
            sum.connected += at.connected;
            for (std::size_t kind = 0; kind < failureKindCount; ++kind)
                sum.failures[kind] += at.failures[kind];
            sum.dropped += at.dropped;
            sum.closed += at.closed;
            sum.closing = sum.closing || at.closing;
            if (sum.stage < 0)
                sum.stage = at.stage;
            if (at.serverCount) {
                auto [entry, fresh] = countByServers.emplace(runs[r].servers, *at.serverCount);
                if (!fresh)
                    entry->second = std::max(entry->second, *at.serverCount);
            }
        }
        for (const auto& [servers, count] : countByServers)
            sum.serverCount = sum.serverCount.value_or(0) + count;
        summed.push_back(sum);
    }
    return summed;
}

} // namespace wsload
