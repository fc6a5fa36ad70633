// The run's timeline as JSON: one record per moment, the same for a --json-lines line and
// for an item of the summary's "timeline" (which merge reads back).
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <vector>

#include "results/run_result.hpp"

namespace wsload {

// {"t":1.002,"stage":2,"open":..,"opened":..,"failed":{"refused":..,...},"dropped":..,
// "closed":..,"server_count":..,"server_count_t":..,"server_count_urls":..}; "stage" is
// null outside --stages and "closing" once the closing has begun; "server_count" null while
// unknown or without --watch, "server_count_t" when it was read and "server_count_urls" the
// count URLs it sums.
boost::json::object timelineRecord(const TimelineSample& sample);

// A record read back; nullopt when a field is missing or of the wrong type.
std::optional<TimelineSample> readTimelineRecord(const boost::json::value& record);

// The samples the summary keeps: the first at or past each whole second (the moments
// --json-lines writes) and the last one.
std::vector<TimelineSample> secondByTimeline(const std::vector<TimelineSample>& timeline);

// Whether a sample at `seconds` starts a second not yet written, the last written being
// `lastSecond` (0 before any); advances `lastSecond` when it does.
bool startsNewSecond(double seconds, int& lastSecond);

} // namespace wsload
