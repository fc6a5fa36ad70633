// How a run is split over worker processes: as many as the open-file limit needs (or as
// asked), each with its part of the connections (or of every stage's level), the rate, the
// in-flight cap, and the source addresses in the order its connections use them.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/command_line.hpp"

namespace wsload {

// Descriptors a worker keeps for itself besides its connections.
inline constexpr std::uint64_t reservedDescriptors = 100;

// One LoadOptions per worker, in order; their connections add up to the run's. Connections
// are dealt out like cards (worker w has the run's connections w, w + procs, ...), and the
// run's connection g uses source g mod sources, so every source address carries the same
// share (within one) whatever the numbers of workers and sources.
std::vector<LoadOptions> planWorkers(const LoadOptions& options, std::uint64_t openFileLimit);

// The order in which the run's connections visit the targets: a cycle as long as the sum of
// the weights, each target `weight` times, spread out (smooth weighted round robin), so that
// 3,1 gives 0,0,1,0 rather than 0,0,0,1.
std::vector<std::uint32_t> targetPattern(const std::vector<std::int64_t>& weights);

// The targets of worker `worker`'s connections in order (its connection i uses entry
// i mod size): the pattern at the run's connections worker, worker + procs, ...
std::vector<std::uint32_t> workerTargetCycle(const std::vector<std::int64_t>& weights, std::int64_t worker,
                                             std::int64_t procs);

} // namespace wsload
