// The summary as one JSON object: every figure of the text and the run's metadata and
// histograms, which merge reads back. Null where there is no sample; counts whole.
#include <algorithm>

#include "results/json_text.hpp"
#include "results/run_summary.hpp"

namespace wsload {
namespace {

std::string latencyJsonObject(const LatencyHistogram& histogram)
{
    JsonObject object;
    for (const auto& [name, q] : summaryQuantiles)
        object.add(name, latencyJson(histogram.quantileMicros(q)));
    const auto min = histogram.minMicros(), max = histogram.maxMicros();
    object.add("min", latencyJson(min ? std::optional<double>(static_cast<double>(*min)) : std::nullopt));
    object.add("max", latencyJson(max ? std::optional<double>(static_cast<double>(*max)) : std::nullopt));
    return object.add("count", histogram.count()).text();
}

std::string histogramJson(const LatencyHistogram& histogram)
{
    std::vector<std::string> buckets;
    for (const auto& bucket : histogram.buckets())
        buckets.push_back("[" + std::to_string(bucket.lowMicros) + "," + std::to_string(bucket.count) + "]");
    return JsonObject()
        .add("unit", jsonString("us"))
        .add("sub_buckets", LatencyHistogram::subBuckets)
        .add("count", histogram.count())
        .add("min", histogram.minMicros() ? std::to_string(*histogram.minMicros()) : "null")
        .add("max", histogram.maxMicros() ? std::to_string(*histogram.maxMicros()) : "null")
        .add("sum", histogram.sumMicros())
        .add("buckets", jsonArray(buckets))
        .text();
}

std::string stagesJson(const std::vector<LoadStage>& stages)
{
    std::vector<std::string> items;
    for (const LoadStage& stage : stages)
        items.push_back(JsonObject()
                            .add("duration_s", jsonNumber(static_cast<double>(stage.duration.count()) / 1e6, 3))
                            .add("open", static_cast<std::uint64_t>(stage.level))
                            .text());
    return jsonArray(items);
}

std::string metadataJson(const RunResult& r)
{
    std::vector<std::string> words;
    for (const std::string& word : r.meta.commandLine)
        words.push_back(jsonString(word));
    std::vector<std::string> thresholds;
    for (const Threshold& threshold : r.thresholds)
        thresholds.push_back(jsonString(threshold.text));
    return JsonObject()
        .add("tool", jsonString("wstally-load"))
        .add("version", jsonString(r.meta.version))
        .add("started_at", jsonString(r.meta.startedAt))
        .add("host", jsonString(r.meta.host))
        .add("command_line", jsonArray(words))
        .add("url", jsonString(r.url))
        .add("close_mode", jsonString(closeModeName(r.closeMode)))
        .add("stages", r.stages.empty() ? "null" : stagesJson(r.stages))
        .add("thresholds", jsonArray(thresholds))
        .text();
}

} // namespace

std::string formatSummaryJson(const RunResult& r, const Verdict& verdict)
{
    const WorkerReport& t = r.totals;
    JsonObject failures, errors;
    for (FailureKind kind : allFailureKinds)
        failures.add(failureKey(kind), t.failures[static_cast<std::size_t>(kind)]);
    for (const FailureDetail& detail : r.details)
        errors.add(detail.key, jsonString(detail.text));
    std::vector<std::string> thresholds, problems;
    for (const ThresholdResult& result : verdict.thresholds)
        thresholds.push_back(JsonObject()
                                 .add("threshold", jsonString(result.threshold.text))
                                 .add("passed", jsonBool(result.passed))
                                 .add("actual", jsonNumber(result.actual.value, 3))
                                 .text());
    for (const std::string& problem : r.workerProblems)
        problems.push_back(jsonString(problem));
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < r.targets.size(); ++i) {
        const TargetTally tally = i < t.targets.size() ? t.targets[i] : TargetTally{};
        targets.push_back(JsonObject()
                              .add("url", jsonString(r.targets[i].url))
                              .add("weight", static_cast<std::uint64_t>(r.targets[i].weight))
                              .add("started", tally.started)
                              .add("opened", tally.connected)
                              .add("open_peak", r.targets[i].peakHeld)
                              .add("failed", tally.failed)
                              .add("dropped", tally.dropped)
                              .add("closed", tally.closed)
                              .add("latency_ms", latencyJsonObject(tally.handshake))
                              .add("histogram", histogramJson(tally.handshake))
                              .text());
    }
    const auto rate = r.setupRate();
    JsonObject json;
    json.add("run", metadataJson(r))
        .add("url", jsonString(r.url))
        .add("target", r.target)
        .add("connections", r.peakHeld)
        .add("reached", jsonBool(r.peakHeld >= r.target))
        .add("procs", static_cast<std::uint64_t>(r.procs))
        .add("started", t.started)
        .add("opened", t.connected)
        .add("time_to_reach_s", jsonNumber(r.secondsToReach, 6))
        .add("setup_rate", jsonNumber(rate, 1))
        .add("setup_rate_busiest_1s", jsonNumber(busiestSecond(r.timeline), 0))
        .add("latency_ms", latencyJsonObject(t.handshake))
        .add("ping_ms", latencyJsonObject(t.pingRoundTrip))
        .add("failures", failures.text())
        .add("failed", t.failed())
        .add("cancelled", t.cancelled)
        .add("dropped", t.dropped)
        .add("held_s", jsonNumber(r.heldSeconds, 3))
        .add("close", JsonObject()
                          .add("mode", jsonString(closeModeName(r.closeMode)))
                          .add("closed", t.close.total())
                          .add("echo", t.close.echo)
                          .add("no_echo", t.close.noEcho)
                          .add("reset", t.close.reset)
                          .add("gave_up", t.close.gaveUp)
                          .add("seconds", jsonNumber(r.closeSeconds, 3))
                          .add("ramp_down_closed", r.rampDownClosed)
                          .add("ramp_down_s", jsonNumber(r.rampDownSeconds, 3))
                          .text())
        .add("missing", r.missing)
        .add("worker_problems", jsonArray(problems))
        .add("pings_sent", t.pingsSent)
        .add("pongs", t.pongs)
        .add("messages_sent", t.messagesSent)
        .add("client_rss_bytes", t.rssBytes)
        .add("server_count", r.serverCount ? std::to_string(*r.serverCount) : "null")
        .add("interrupted", jsonBool(r.interrupted))
        .add("aborted", jsonBool(r.aborted))
        .add("errors", errors.text())
        .add("thresholds", jsonArray(thresholds))
        .add("verdict", jsonString(verdict.passed ? "passed" : "failed"))
        .add("targets", jsonArray(targets))
        .add("histograms", JsonObject()
                               .add("handshake", histogramJson(t.handshake))
                               .add("ping", histogramJson(t.pingRoundTrip))
                               .text());
    return json.text() + "\n";
}

} // namespace wsload
