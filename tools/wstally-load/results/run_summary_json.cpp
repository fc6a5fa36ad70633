// The summary as one JSON object: every figure of the text and the run's metadata,
// histograms and per-second timeline, which merge reads back. Null where there is no
// sample; counts whole.
#include <signal.h>

#include <boost/json/value.hpp>

#include "results/json_output.hpp"
#include "results/run_summary.hpp"
#include "results/timeline_json.hpp"
#include "values/wall_time.hpp"

namespace wsload {
namespace {

namespace json = boost::json;

// The number is made from latencyJson's text, so it carries the digits that function chose and not
// those of the raw double.
json::value latencyMillis(std::optional<double> micros)
{
    return numberFromText(latencyJson(micros));
}

json::object latencyJsonObject(const LatencyHistogram& histogram)
{
    json::object object;
    for (const auto& [name, q] : summaryQuantiles)
        object[name] = latencyMillis(histogram.quantileMicros(q));
    const auto min = histogram.minMicros(), max = histogram.maxMicros();
    // The histogram's minimum and maximum are whole microseconds and may be absent; they are
    // widened to double only when present, so that an empty histogram gives null and not 0.
    object["min"] = latencyMillis(min ? std::optional<double>(static_cast<double>(*min)) : std::nullopt);
    object["max"] = latencyMillis(max ? std::optional<double>(static_cast<double>(*max)) : std::nullopt);
    // The count is checked before dividing, and the mean comes from the exact sum and not from the
    // buckets.
    object["mean"] = latencyMillis(histogram.count() > 0 ? std::optional<double>(static_cast<double>(histogram.sumMicros()) /
                                                                                 static_cast<double>(histogram.count()))
                                                         : std::nullopt);
    object["count"] = histogram.count();
    return object;
}

// The value stays an integer and does not pass through a double, which could not hold every 64-bit
// count exactly.
json::value wholeOrNull(std::optional<std::uint64_t> value)
{
    return value ? json::value(*value) : json::value(nullptr);
}

json::object histogramJson(const LatencyHistogram& histogram)
{
    json::array buckets;
    // Each bucket becomes a pair: its lowest microsecond, then its count.
    for (const auto& bucket : histogram.buckets())
        buckets.push_back(json::array{bucket.lowMicros, bucket.count});
    json::object object;
    object["unit"] = "us";
    object["sub_buckets"] = LatencyHistogram::subBuckets;
    object["count"] = histogram.count();
    // The extremes and the sum are written beside the buckets because a bucket only tells a range:
    // the exact minimum, maximum and mean could not be worked out from it.
    object["min"] = wholeOrNull(histogram.minMicros());
    object["max"] = wholeOrNull(histogram.maxMicros());
    object["sum"] = histogram.sumMicros();
    object["buckets"] = std::move(buckets);
    return object;
}

json::value stagesJson(const std::vector<LoadStage>& stages)
{
    // A run without stages gives null and not an empty array.
    if (stages.empty())
        return nullptr;
    json::array items;
    // The duration is held in microseconds, as stageTimesUntil also takes it: 1,500,000 becomes
    // 1.5 s.
    for (const LoadStage& stage : stages)
        items.push_back(json::object{{"duration_s", fixedNumber(static_cast<double>(stage.duration.count()) / 1e6, 3)},
                                     {"open", static_cast<std::uint64_t>(stage.level)}});
    return items;
}

json::array stringsJson(const std::vector<std::string>& texts)
{
    json::array array;
    for (const std::string& text : texts)
        array.push_back(json::string(text));
    return array;
}

json::value wholeRunJson(const RunResult& r)
{
    if (!r.segment)
        return nullptr;
    const LoadSchedule& whole = r.wholeSchedule;
    // These figures are the whole run's; this segment's own share is in the summary's "target". A
    // staged schedule has null for "connections" and "rate", since its stages describe the load,
    // and a rate that is not above zero is null as well. "target" is the peak level in both cases.
    return json::object{{"index", r.segment->index},
                        {"count", r.segment->count},
                        {"target", whole.peakLevel()},
                        {"connections", whole.staged() ? json::value(nullptr) : json::value(whole.connections)},
                        {"rate", whole.staged() || whole.rate <= 0 ? json::value(nullptr) : fixedNumber(whole.rate, 6)},
                        {"stages", stagesJson(whole.stages)}};
}

// Microseconds in, milliseconds out: a start 1,250 us after the plan gives 1.25, and one before it
// gives a negative number.
json::value lateMillis(std::int64_t actual, std::int64_t planned)
{
    return fixedNumber(static_cast<double>(actual - planned) / 1000.0, 3);
}

json::object startJson(const RunResult& r)
{
    // Each time is given twice, as text for people and in Unix microseconds for exact arithmetic.
    // An actual start of 0 means unknown and becomes null, and the lateness needs both the planned
    // and the actual start.
    return json::object{
        {"planned", r.plannedStart ? json::value(wallTimeText(*r.plannedStart)) : json::value(nullptr)},
        {"planned_us", r.plannedStart ? json::value(*r.plannedStart) : json::value(nullptr)},
        {"ready_us", r.readyAt ? json::value(*r.readyAt) : json::value(nullptr)},
        {"actual", r.actualStart > 0 ? json::value(wallTimeText(r.actualStart)) : json::value(nullptr)},
        {"actual_us", r.actualStart > 0 ? json::value(r.actualStart) : json::value(nullptr)},
        {"late_ms", r.plannedStart && r.actualStart > 0 ? lateMillis(r.actualStart, *r.plannedStart) : json::value(nullptr)},
        {"clock_synchronised", r.clockSynchronised ? json::value(*r.clockSynchronised) : json::value(nullptr)}};
}

json::array segmentStartsJson(const RunResult& r)
{
    json::array starts;
    // Only a merge of segments has entries here, so other runs give an empty array. The lateness
    // is measured against the one planned start that the segments share.
    for (const SegmentStart& start : r.segmentStarts)
        starts.push_back(json::object{{"index", start.index},
                                      {"host", start.host},
                                      {"actual_us", start.actualStart},
                                      {"late_ms", r.plannedStart ? lateMillis(start.actualStart, *r.plannedStart)
                                                                 : json::value(nullptr)}});
    return starts;
}

json::object metadataJson(const RunResult& r)
{
    json::array thresholds;
    // These are the thresholds' texts alone; how each turned out is in the summary's own
    // "thresholds", built from the verdict.
    for (const Threshold& threshold : r.thresholds)
        thresholds.push_back(json::string(threshold.text));
    json::object meta;
    meta["tool"] = "wstally-load";
    meta["version"] = r.meta.version;
    meta["started_at"] = r.meta.startedAt;
    meta["host"] = r.meta.host;
    meta["command_line"] = stringsJson(r.meta.commandLine);
    meta["url"] = r.url;
    meta["close_mode"] = closeModeName(r.closeMode);
    meta["stages"] = stagesJson(r.stages);
    meta["thresholds"] = std::move(thresholds);
    meta["watch"] = stringsJson(r.countUrls);
    meta["run_id"] = r.runId;
    meta["settings"] = r.settings;
    // The two keys differ: "segment" is this run's place in a larger one, while "segments" below
    // lists the starts of those merged into it.
    meta["segment"] = wholeRunJson(r);
    meta["start"] = startJson(r);
    meta["segments"] = segmentStartsJson(r);
    return meta;
}

json::object targetJson(const TargetResult& target, const TargetTally& tally)
{
    json::object object;
    object["url"] = target.url;
    object["weight"] = static_cast<std::uint64_t>(target.weight);
    object["started"] = tally.started;
    object["opened"] = tally.connected;
    object["open_peak"] = target.peakHeld;
    object["failed"] = tally.failed;
    object["dropped"] = tally.dropped;
    object["closed"] = tally.closed;
    // The percentiles are for reading; the histogram after them is for merging, since buckets of
    // several runs can be added up and percentiles cannot.
    object["latency_ms"] = latencyJsonObject(tally.handshake);
    object["histogram"] = histogramJson(tally.handshake);
    return object;
}

json::object closeJson(const RunResult& r)
{
    const CloseCounts& close = r.totals.close;
    json::object object;
    object["mode"] = closeModeName(r.closeMode);
    // The total is the sum of the four buckets after it and includes "ramp_down_closed", which
    // must not be added to it again.
    object["closed"] = close.total();
    object["echo"] = close.echo;
    object["no_echo"] = close.noEcho;
    object["reset"] = close.reset;
    object["gave_up"] = close.gaveUp;
    // This is the length of the final closing only; the ramp down's time has its own key and is
    // empty for a run in which no stage falls.
    object["seconds"] = fixedNumber(r.closeSeconds, 3);
    object["ramp_down_closed"] = r.rampDownClosed;
    object["ramp_down_s"] = fixedNumber(r.rampDownSeconds, 3);
    return object;
}

json::value serverCountAtJson(const std::optional<ServerCountReading>& reading)
{
    if (!reading)
        return nullptr;
    // "open" is this run's own count when the message came, not the server's, which stands in
    // "server_count". "urls_up" below "urls" marks a partial sum.
    return json::object{{"t", fixedNumber(reading->seconds, 3)},
                        {"open", reading->open},
                        {"urls_up", reading->urlsUp},
                        {"urls", reading->urls}};
}

// Handshakes completed per tenth of a second, from the run's start: what merge adds up for
// the busiest second of runs made together.
json::value connectsJson(const RateSlots& connects)
{
    if (connects.empty())
        return nullptr;
    json::array counts;
    // The array does not have to begin at the run's start, so "first" gives the slot of its first
    // entry: with "first" 3, the second count belongs to slot 4.
    for (std::uint32_t count : connects.counts())
        counts.push_back(count);
    return json::object{{"slot_ms", RateSlots::slotLength.count()}, {"first", connects.firstSlot()}, {"counts", std::move(counts)}};
}

const char* signalName(int signal)
{
    // Any other signal, and 0 for none known, gives a null pointer, which must be checked before a
    // JSON value is made from it.
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : nullptr;
}

// Null for a merged run whose inputs did not all have one.
json::value timelineJson(const std::vector<TimelineSample>& timeline)
{
    if (timeline.empty())
        return nullptr;
    json::array records;
    // The samples are thinned to one a second here, too coarse to find the busiest second again,
    // so that figure and the counts per tenth are written separately.
    for (const TimelineSample& sample : secondByTimeline(timeline))
        records.push_back(timelineRecord(sample));
    return records;
}

} // namespace

std::string formatSummaryJson(const RunResult& r, const Verdict& verdict)
{
    const WorkerReport& t = r.totals;
    json::object failures, errors;
    // Every kind gets a key, zeros included, so a reader need not handle a missing one. "errors"
    // has keys only for the kinds that left a text.
    for (FailureKind kind : allFailureKinds)
        failures[failureKey(kind)] = t.failures[static_cast<std::size_t>(kind)];
    for (const FailureDetail& detail : r.details)
        errors[detail.key] = detail.text;
    json::array thresholds, targets;
    for (const ThresholdResult& result : verdict.thresholds)
        thresholds.push_back(json::object{{"threshold", result.threshold.text},
                                          {"passed", result.passed},
                                          {"actual", fixedNumber(result.actual.value, 3)}});
    // Targets and tallies share their index; a target without a tally is written with an empty
    // one, so the array keeps one entry for each target.
    for (std::size_t i = 0; i < r.targets.size(); ++i)
        targets.push_back(targetJson(r.targets[i], i < t.targets.size() ? t.targets[i] : TargetTally{}));
    json::object json;
    json["run"] = metadataJson(r);
    json["url"] = r.url;
    json["target"] = r.target;
    // This is the most connections open at once, while "opened" counts completed handshakes over
    // the whole run and can be larger.
    json["connections"] = r.peakHeld;
    // The peak decides, not what was left at the end: a run that had 1,000 of 1,000 open and then
    // lost 100 still reached its target.
    json["reached"] = r.peakHeld >= r.target;
    json["procs"] = static_cast<std::uint64_t>(r.procs);
    json["started"] = t.started;
    json["opened"] = t.connected;
    json["time_to_reach_s"] = fixedNumber(r.secondsToReach, 6);
    // Null without a completed handshake to measure to, or when that time is not above zero.
    json["setup_rate"] = fixedNumber(r.setupRate(), 1);
    // Uses the figure from the handshakes' own times when the run has it, and otherwise works it
    // out from the timeline's samples.
    json["setup_rate_busiest_1s"] = fixedNumber(busiestSetupSecond(r), 0);
    json["latency_ms"] = latencyJsonObject(t.handshake);
    json["ping_ms"] = latencyJsonObject(t.pingRoundTrip);
    json["failures"] = std::move(failures);
    json["failed"] = t.failed();
    json["cancelled"] = t.cancelled;
    json["dropped"] = t.dropped;
    json["held_s"] = fixedNumber(r.heldSeconds, 3);
    json["close"] = closeJson(r);
    json["missing"] = r.missing;
    json["worker_problems"] = stringsJson(r.workerProblems);
    json["pings_sent"] = t.pingsSent;
    json["pongs"] = t.pongs;
    json["messages_sent"] = t.messagesSent;
    json["client_rss_bytes"] = t.rssBytes;
    json["server_count"] = r.serverCount ? json::value(r.serverCount->count) : json::value(nullptr);
    json["server_count_at"] = serverCountAtJson(r.serverCount);
    json["interrupted"] = r.interrupted;
    // The signal and the phase are given only for an interrupted run, and each is null when it is
    // not known. The name is tested first because signalName may return a null pointer.
    json["interrupted_by"] = r.interrupted && signalName(r.stopSignal) ? json::value(signalName(r.stopSignal)) : json::value(nullptr);
    json["interrupted_during"] = r.interrupted && !r.interruptedDuring.empty() ? json::value(r.interruptedDuring) : json::value(nullptr);
    json["aborted"] = r.aborted;
    json["errors"] = std::move(errors);
    json["thresholds"] = std::move(thresholds);
    // "failed" also covers an interrupted or incomplete run whose thresholds all passed;
    // "interrupted", "missing" and "worker_problems" tell these cases apart.
    json["verdict"] = verdict.passed ? "passed" : "failed";
    json["targets"] = std::move(targets);
    // Kept in full beside the percentiles in "latency_ms" and "ping_ms", so that merged runs can
    // have theirs worked out anew.
    json["histograms"] = json::object{{"handshake", histogramJson(t.handshake)}, {"ping", histogramJson(t.pingRoundTrip)}};
    json["connects"] = connectsJson(r.connects);
    json["timeline"] = timelineJson(r.timeline);
    return jsonText(json) + "\n";
}

} // namespace wsload
