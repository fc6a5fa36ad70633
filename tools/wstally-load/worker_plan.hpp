// How a run is split over worker processes: as many as the open-file limit needs (or as
// asked), each with its part of the connections (or of every stage's level), the rate, the
// in-flight cap, and the source addresses in the order its connections use them.
#pragma once

#include <cstdint>
#include <vector>

#include "command_line.hpp"

namespace wsload {

// Descriptors a worker keeps for itself besides its connections.
inline constexpr std::uint64_t reservedDescriptors = 100;

// One LoadOptions per worker, in order; their connections add up to the run's. Connections
// are dealt out like cards (worker w has the run's connections w, w + procs, ...), and the
// run's connection g uses source g mod sources, so every source address carries the same
// share (within one) whatever the numbers of workers and sources.
std::vector<LoadOptions> planWorkers(const LoadOptions& options, std::uint64_t openFileLimit);

} // namespace wsload
