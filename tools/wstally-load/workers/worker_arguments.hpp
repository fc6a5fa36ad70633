// A worker's command line: an ordinary load command line rebuilt from its share of the run,
// so that no internal option shows to users (the environment marks it as a worker).
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.hpp"

namespace wsload {

// The arguments (after the program name) that make a worker run `share`.
std::vector<std::string> workerArguments(const LoadOptions& share);

} // namespace wsload
