// A run's samples are walked once: each second moves its cursor forward, to the run's first
// sample at or past it.
#include "results/merged_timeline.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace wsload {

// Builds the list of moments first, then for each one picks at most one sample per run and adds it
// to the sum. Server counts are set aside by server group and added after the loop over the runs,
// so a count shared by several runs goes in once. The cursors in next only move forward, which
// needs each run's samples in time order.
std::vector<TimelineSample> sumBySecond(const std::vector<RunTimeline>& runs)
{
    // Ends up as the latest last sample, capped at longestTimelineSeconds.
    double end = 0;
    for (const RunTimeline& run : runs)
        if (!run.samples.empty())
            end = std::clamp(run.samples.back().seconds, end, longestTimelineSeconds);
    std::vector<double> moments;
    for (double second = 0; second <= end; ++second)
        moments.push_back(second);
    // An end of 2.5 gives the moments 0, 1, 2 and 2.5.
    if (moments.back() < end)
        moments.push_back(end);
    std::vector<std::size_t> next(runs.size(), 0); // per run, the first sample not yet reached
    std::vector<TimelineSample> summed;
    for (double moment : moments) {
        TimelineSample sum;
        sum.seconds = moment;
        // Per group of runs, the freshest reading: when it was read, what, over how many URLs.
        std::map<std::string, std::tuple<double, std::int64_t, std::uint32_t>> countByServers;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const std::vector<TimelineSample>& samples = runs[r].samples;
            while (next[r] < samples.size() && samples[next[r]].seconds < sum.seconds)
                ++next[r];
            // At moment 3 a sample at 3.2 is taken, but one at 4.0 is not: the sample before it
            // stands in.
            const bool inThisSecond = next[r] < samples.size() && samples[next[r]].seconds < sum.seconds + 1;
            // Without this, next[r] - 1 would wrap below zero for a run with no sample yet.
            if (!inThisSecond && next[r] == 0)
                continue;
            const TimelineSample& at = samples[inThisSecond ? next[r] : next[r] - 1];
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
                // Tuples compare left to right, so std::max prefers the later reading, then the
                // higher count.
                const std::tuple reading{at.serverCountSeconds.value_or(at.seconds), *at.serverCount, at.serverCountUrls};
                auto [entry, fresh] = countByServers.emplace(runs[r].servers, reading);
                if (!fresh)
                    entry->second = std::max(entry->second, reading);
            }
        }
        for (const auto& [servers, reading] : countByServers) {
            const auto& [when, count, urls] = reading;
            sum.serverCount = sum.serverCount.value_or(0) + count;
            sum.serverCountSeconds = std::max(sum.serverCountSeconds.value_or(0), when);
            sum.serverCountUrls += urls;
        }
        summed.push_back(sum);
    }
    return summed;
}

} // namespace wsload
