// How a run is split over worker processes: as many as the open-file limit needs (or as
// asked), each with its part of the connections, the rate, the in-flight cap and the sources.
#pragma once

#include <cstdint>
#include <vector>

#include "command_line.hpp"

namespace wsload {

// Descriptors a worker keeps for itself besides its connections.
inline constexpr std::uint64_t reservedDescriptors = 100;

// One LoadOptions per worker, in order; their connections add up to options.connections.
std::vector<LoadOptions> planWorkers(const LoadOptions& options, std::uint64_t openFileLimit);

} // namespace wsload
