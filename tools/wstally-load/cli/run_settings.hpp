// What makes a run one run, whichever host runs which segment of it: the whole run's
// settings as one text (targets, load, hold, closing, traffic, request, watch, thresholds,
// the segment count and the start time), hashed into the fingerprint that segments of one
// run share, and the run id derived from it when --run-id is not given. This host's own
// settings (--inflight, --procs, --source, the output files) are left out.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command_line.hpp"

namespace wsload {

std::string runSettingsText(const LoadOptions& options);

// 16 hexadecimal digits (FNV-1a, 64 bits) of runSettingsText().
std::string runSettingsDigest(const LoadOptions& options);

// --run-id, else "run-20261218T031500Z-3f2a9c01": the start (--start-at, else `startMicros`,
// to the second) and the settings' digest.
std::string runIdOf(const LoadOptions& options, std::int64_t startMicros);

} // namespace wsload
