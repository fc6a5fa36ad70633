// A worker's source list is the cycle its connections walk through: sources w, w + procs,
// w + 2 procs, ... modulo the number of sources, until it repeats.
#include "workers/worker_plan.hpp"

#include <algorithm>
#include <numeric>

namespace wsload {

// Splits a run over worker processes and works out which targets each one visits. planWorkers
// settles the number of workers, then gives each a copy of the options with its own part of the
// schedule, in-flight cap and sources. targetPattern lays out one weighted cycle for the whole
// run, and workerTargetCycle picks one worker's entries from it with the same stride of procs that
// planWorkers uses for sources.
std::vector<LoadOptions> planWorkers(const LoadOptions& options, std::uint64_t openFileLimit)
{
    // Up to a limit of 200 half of it counts as capacity, so the subtraction cannot wrap and the
    // result stays at least 1.
    const std::uint64_t capacity = openFileLimit > 2 * reservedDescriptors ? openFileLimit - reservedDescriptors
                                                                           : std::max<std::uint64_t>(openFileLimit / 2, 1);
    const auto open = static_cast<std::uint64_t>(std::max<std::int64_t>(1, options.schedule.peakLevel()));
    // Rounds up: a limit of 1024 leaves 924 per worker, so a peak of 10000 needs 11 workers.
    const auto needed = static_cast<std::int64_t>((open + capacity - 1) / capacity);
    const std::int64_t procs = std::max<std::int64_t>(
        1, std::min(options.procs > 0 ? options.procs : needed, options.schedule.connectionsStarted()));

    std::vector<LoadOptions> shares;
    const std::size_t sourceCount = options.sources.size();
    // With 6 sources and 4 workers the cycle is 6 / 2 = 3 long; worker 1 gets sources 1, 5, 3.
    const std::size_t cycle = sourceCount == 0 ? 0 : sourceCount / std::gcd(sourceCount, static_cast<std::size_t>(procs));
    for (std::int64_t worker = 0; worker < procs; ++worker) {
        LoadOptions share = options;
        share.schedule = options.schedule.share(procs, worker);
        share.inflight = std::max<std::int64_t>(1, partOf(options.inflight, procs, worker));
        share.sources.clear();
        for (std::size_t i = 0; i < cycle; ++i)
            share.sources.push_back(options.sources[(static_cast<std::size_t>(worker) + i * static_cast<std::size_t>(procs)) % sourceCount]);
        shares.push_back(std::move(share));
    }
    return shares;
}

std::vector<std::uint32_t> targetPattern(const std::vector<std::int64_t>& weights)
{
    std::int64_t total = 0;
    for (std::int64_t weight : weights)
        total += weight;
    std::vector<std::int64_t> current(weights.size(), 0);
    std::vector<std::uint32_t> pattern;
    // One entry per pass: the target furthest behind its share goes next.
    for (std::int64_t step = 0; step < total; ++step) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            current[i] += weights[i];
            // A tie keeps the lower index, so weights 3,1 at 2,2 pick target 0 again.
            if (current[i] > current[best])
                best = i;
        }
        current[best] -= total;
        pattern.push_back(static_cast<std::uint32_t>(best));
    }
    return pattern;
}

std::vector<std::uint32_t> workerTargetCycle(const std::vector<std::int64_t>& weights, std::int64_t worker,
                                             std::int64_t procs)
{
    const std::vector<std::uint32_t> pattern = targetPattern(weights);
    const std::size_t length = pattern.size(), step = static_cast<std::size_t>(procs);
    std::vector<std::uint32_t> cycle;
    for (std::size_t i = 0; i < length / std::gcd(length, step); ++i)
        cycle.push_back(pattern[(static_cast<std::size_t>(worker) + i * step) % length]);
    return cycle;
}

} // namespace wsload
