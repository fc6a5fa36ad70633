// Shares differ by at most one; sources are dealt out like cards when there are enough of
// them, else every worker gets all of them, starting at a different one.
#include "worker_plan.hpp"

#include <algorithm>

namespace wsload {
namespace {

// Gives the first total % parts shares one extra, so the shares add up to total: 10 over 4 is 3,
// 3, 2, 2.
std::int64_t part(std::int64_t total, std::int64_t parts, std::int64_t which)
{
    return total / parts + (which < total % parts ? 1 : 0);
}

} // namespace

std::vector<LoadOptions> planWorkers(const LoadOptions& options, std::uint64_t openFileLimit)
{
    // A limit of 1024 leaves 924 for connections. At 200 or below half the limit is used, and at
    // least 1, so the division below never meets zero.
    const std::uint64_t capacity =
        openFileLimit > 2 * reservedDescriptors ? openFileLimit - reservedDescriptors : std::max<std::uint64_t>(openFileLimit / 2, 1);
    const auto needed = static_cast<std::int64_t>((static_cast<std::uint64_t>(options.connections) + capacity - 1) / capacity);
    // A procs above zero overrides the computed number. Capping at the connections leaves no
    // worker without one.
    const std::int64_t procs = std::min(options.procs > 0 ? options.procs : needed, options.connections);

    std::vector<LoadOptions> shares;
    const std::size_t sourceCount = options.sources.size();
    for (std::int64_t worker = 0; worker < procs; ++worker) {
        LoadOptions share = options;
        share.connections = part(options.connections, procs, worker);
        // With 3 over 4 workers part() gives the last one 0; the floor raises it to 1.
        share.inflight = std::max<std::int64_t>(1, part(options.inflight, procs, worker));
        share.rate = options.rate / static_cast<double>(procs);
        share.sources.clear();
        if (sourceCount >= static_cast<std::size_t>(procs)) {
            // Five sources over two workers: worker 0 takes 0, 2, 4 and worker 1 takes 1, 3.
            for (std::size_t i = static_cast<std::size_t>(worker); i < sourceCount; i += static_cast<std::size_t>(procs))
                share.sources.push_back(options.sources[i]);
        } else {
            for (std::size_t i = 0; i < sourceCount; ++i)
                share.sources.push_back(options.sources[(i + static_cast<std::size_t>(worker)) % sourceCount]);
        }
        shares.push_back(std::move(share));
    }
    return shares;
}

} // namespace wsload
