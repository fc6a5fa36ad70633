// The open-file limit: every held connection takes one descriptor.
#pragma once

#include <cstdint>

namespace wsload {

// Raises the soft limit to the hard limit; returns the soft limit in force afterwards.
std::uint64_t raiseOpenFileLimit();

std::uint64_t hardOpenFileLimit();

} // namespace wsload
