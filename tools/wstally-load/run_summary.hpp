// The end-of-run summary, as text for people or as one JSON object, and the one-line
// explanation printed on standard error when the target was not reached.
#pragma once

#include <string>

#include "run_result.hpp"

namespace wsload {

std::string formatSummaryText(const RunResult& result);
std::string formatSummaryJson(const RunResult& result);

// "bad handshake: server answered ... (0 of 5 connections reached)" and the like.
std::string shortfallMessage(const RunResult& result, const std::vector<FailureDetail>& details);

} // namespace wsload
