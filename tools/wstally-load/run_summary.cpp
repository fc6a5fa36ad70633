// Latencies to three significant digits ("n/a" or null without a sample); counts whole.
#include "run_summary.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "json_text.hpp"
#include "threshold_metrics.hpp"

namespace wsload {
namespace {

// Turns a finished RunResult into a pass or fail verdict, a text summary, a JSON summary and a
// one-line reason for a failure. judge() has to run first, because both formatters and
// failureMessage() take its Verdict together with the same result and do not evaluate thresholds
// themselves. The text is built row by row and leaves out rows that do not apply, while the JSON
// keeps a fixed set of top-level keys. Both draw counts and histograms from r.totals and share one
// quantile table. Nothing is printed here; results go back as return values.
std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

const char* closeModeName(CloseMode mode)
{
    return mode == CloseMode::abort ? "abort" : "graceful";
}

// "interrupted by SIGINT"; "interrupted" where the signal is not known (a merged summary).
std::string interruptedText(const RunResult& r)
{
    // stopSignal is compared with the two signals by name; any other value falls through to the
    // plain wording.
    if (r.stopSignal == SIGINT)
        return "interrupted by SIGINT";
    if (r.stopSignal == SIGTERM)
        return "interrupted by SIGTERM";
    return "interrupted";
}

// What a second interrupt cut short, after "aborted".
std::string abortedText(const RunResult& r)
{
    return "by a second interrupt during the closing: " + std::to_string(r.missing) + " connections unaccounted for";
}

// The names double as JSON keys, so changing one changes the output format. The text summary
// rewrites only "p999", as "p99.9".
constexpr std::pair<const char*, double> quantiles[] = {{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}, {"p999", 0.999}};

std::string latencyLine(const LatencyHistogram& histogram)
{
    // This return also guards the dereference of max below, since maxMicros() is empty exactly
    // when the count is zero.
    if (histogram.count() == 0)
        return "n/a (no sample)";
    std::string line;
    for (const auto& [name, q] : quantiles)
        line += std::string(name == std::string("p999") ? "p99.9 " : std::string(name) + " ") +
                formatLatency(histogram.quantileMicros(q)) + "  ";
    const auto max = histogram.maxMicros();
    return line + "max " + formatLatency(static_cast<double>(*max)) + "  (" + std::to_string(histogram.count()) +
           " samples)";
}

// The keys are the same with or without samples: an empty histogram gives null for the quantiles,
// min and max, and a count of 0, so a reader need not test whether a key exists.
std::string latencyJsonObject(const LatencyHistogram& histogram)
{
    JsonObject object;
    for (const auto& [name, q] : quantiles)
        object.add(name, latencyJson(histogram.quantileMicros(q)));
    // The integer bounds are widened to optional<double> for latencyJson(), with an absent bound
    // passed on as nullopt so that it is written as null.
    const auto min = histogram.minMicros(), max = histogram.maxMicros();
    object.add("min", latencyJson(min ? std::optional<double>(static_cast<double>(*min)) : std::nullopt));
    object.add("max", latencyJson(max ? std::optional<double>(static_cast<double>(*max)) : std::nullopt));
    return object.add("count", histogram.count()).text();
}

// Writes the raw buckets as [low, count] pairs in whole microseconds, leaving out empty ones. A
// lone sample of 301 us falls in the bucket 300 to 301 and appears as [300,1], while min, max and
// sum keep the exact 301. Unlike rounded quantiles, these figures can be added up across runs.
std::string histogramJson(const LatencyHistogram& histogram)
{
    std::vector<std::string> buckets;
    for (const auto& bucket : histogram.buckets())
        buckets.push_back("[" + std::to_string(bucket.lowMicros) + "," + std::to_string(bucket.count) + "]");
    // sub_buckets records the bucket resolution, because the low bounds only make sense to a
    // reader that uses the same bucket layout.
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
    // Durations are counted in microseconds, so dividing by 1e6 gives seconds: 1500000 becomes
    // 1.5.
    for (const LoadStage& stage : stages)
        items.push_back(JsonObject()
                            .add("duration_s", jsonNumber(static_cast<double>(stage.duration.count()) / 1e6, 3))
                            .add("open", static_cast<std::uint64_t>(stage.level))
                            .text());
    return jsonArray(items);
}

// Command-line words and thresholds are quoted one by one into arrays, which keeps word boundaries
// that a joined string would lose. An empty stage list is written as null, not as an empty array.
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

Verdict judge(const RunResult& result)
{
    Verdict verdict;
    verdict.thresholds = evaluateThresholds(result.thresholds, result);
    // A run is complete when no connection is missing and no worker reported a problem; either one
    // alone fails it, whatever the thresholds say.
    verdict.complete = result.missing == 0 && result.workerProblems.empty();
    // all_of is true for an empty list, so a run without thresholds passes if it is complete and
    // was not interrupted. An interrupted run fails even when its thresholds all passed.
    verdict.passed = verdict.complete && !result.interrupted &&
                     std::all_of(verdict.thresholds.begin(), verdict.thresholds.end(),
                                 [](const ThresholdResult& t) { return t.passed; });
    return verdict;
}

// Labels are padded by hand to one column, and continuation rows start with the same width in
// spaces. A new row has to keep that width to stay aligned.
std::string formatSummaryText(const RunResult& r, const Verdict& verdict)
{
    const WorkerReport& t = r.totals;
    std::string text = "wstally-load " + r.url + "\n";
    text += "  connections  " + std::to_string(r.peakHeld) + " of " + std::to_string(r.target) + " open at once, " +
            std::to_string(r.procs) + (r.procs == 1 ? " process\n" : " processes\n");
    const auto rate = r.setupRate();
    const auto busiest = busiestSecond(r.timeline);
    text += "  set-up       " + std::to_string(t.connected) + " opened";
    // Without secondsToReach both the time and the average rate are left out, but the busiest
    // second can still be shown, as it comes from the timeline on its own.
    if (r.secondsToReach)
        text += " in " + fixed(*r.secondsToReach, 3) + " s: " + fixed(rate.value_or(0), 0) +
                "/s from the start to the last handshake";
    if (busiest)
        text += "; busiest 1 s " + fixed(*busiest, 0) + "/s";
    text += "\n  handshake    " + latencyLine(t.handshake) + "\n";
    // The row depends on pings sent, not on answers: if none came back, it reads "n/a (no sample)"
    // followed by the number sent.
    if (t.pingsSent > 0)
        text += "  ping         " + latencyLine(t.pingRoundTrip) + ", " + std::to_string(t.pingsSent) + " sent\n";
    text += "  failures     " + std::to_string(t.failed()) + " (";
    // Walks the kinds in enum order and uses the enum value as index into failures. Only refused
    // goes without a leading comma, so it must stay first in allFailureKinds.
    for (FailureKind kind : allFailureKinds)
        text += std::string(kind == FailureKind::refused ? "" : ", ") + std::string(failureName(kind)) + " " +
                std::to_string(t.failures[static_cast<std::size_t>(kind)]);
    text += ")\n";
    if (t.cancelled > 0)
        text += "  cancelled    " + std::to_string(t.cancelled) + " handshakes still in flight when closing\n";
    text += "  held         " + fixed(r.heldSeconds, 3) + " s, " + std::to_string(t.dropped) + " dropped" +
            (r.interrupted ? ", " + interruptedText(r) + "\n" : "\n");
    text += "  closed       " + std::to_string(t.close.total()) + " (" + closeModeName(r.closeMode) + ")";
    // A ramp down closes over its stages, the final closing at the end: two spans, not one.
    if (r.rampDownSeconds)
        text += ": " + std::to_string(r.rampDownClosed) + " by the ramp down over " + fixed(*r.rampDownSeconds, 3) +
                " s, " + std::to_string(t.close.total() - std::min(r.rampDownClosed, t.close.total())) + " at the end";
    text += " in " + fixed(r.closeSeconds, 3) + " s: " + std::to_string(t.close.echo) + " with an echo, " +
            std::to_string(t.close.noEcho) + " without, " + std::to_string(t.close.reset) + " reset, " +
            std::to_string(t.close.gaveUp) + " given up\n";
    // With a single target these rows would only restate the totals above, so they appear from two
    // targets on.
    if (r.targets.size() > 1)
        for (std::size_t i = 0; i < r.targets.size(); ++i) {
            // Tallies are matched to targets by position. A target beyond the end of the reported
            // tallies gets a default one, so its row is still written.
            const TargetTally tally = i < t.targets.size() ? t.targets[i] : TargetTally{};
            text += std::string(i == 0 ? "  targets      " : "               ") + r.targets[i].url + " (weight " +
                    std::to_string(r.targets[i].weight) + "): " + std::to_string(tally.connected) + " opened, " +
                    std::to_string(r.targets[i].peakHeld) + " open at most, " + std::to_string(tally.failed) +
                    " failed, " + std::to_string(tally.dropped) + " dropped, " + std::to_string(tally.closed) +
                    " closed; handshake p50 " + formatLatency(tally.handshake.quantileMicros(0.5)) + ", p99 " +
                    formatLatency(tally.handshake.quantileMicros(0.99)) + "\n";
        }
    // The aborted text already carries the missing count, so the two rows exclude each other.
    // Worker problems alone also bring up the missing row, which may then say 0.
    if (r.aborted)
        text += "  aborted      " + abortedText(r) + "\n";
    else if (r.missing > 0 || !r.workerProblems.empty())
        text += "  missing      " + std::to_string(r.missing) + " connections unaccounted for\n";
    for (const std::string& problem : r.workerProblems)
        text += "  worker       " + problem + "\n";
    if (t.messagesSent > 0)
        text += "  traffic      " + std::to_string(t.messagesSent) + " messages sent\n";
    // A count that was watched but never obtained reads "unknown"; a run that did not watch has no
    // such row.
    if (r.watched)
        text += "  server count " + (r.serverCount ? std::to_string(*r.serverCount) : std::string("unknown")) + "\n";
    text += "  client RSS   " + fixed(static_cast<double>(t.rssBytes) / (1024.0 * 1024.0), 1) + " MiB in the workers\n";
    for (std::size_t i = 0; i < r.details.size(); ++i)
        text += std::string(i == 0 ? "  first errors " : "               ") + r.details[i].key + ": " +
                r.details[i].text + "\n";
    // Uses the results stored in the verdict, so the measured value shown is the one the pass or
    // fail was decided on.
    for (std::size_t i = 0; i < verdict.thresholds.size(); ++i) {
        const ThresholdResult& result = verdict.thresholds[i];
        text += std::string(i == 0 ? "  thresholds   " : "               ") + (result.passed ? "passed  " : "FAILED  ") +
                result.threshold.text + "  (" + result.actual.shown + ")\n";
    }
    text += std::string("  verdict      ") + (verdict.passed ? "passed" : "FAILED") +
            (r.interrupted ? " (" + interruptedText(r) + ")\n" : "\n");
    return text;
}

// Values passed to add() as strings are finished JSON, which is why text goes through jsonString()
// first while nested objects, arrays and "null" go in as they are. Keys here are read by other
// code, so renaming one breaks its readers.
std::string formatSummaryJson(const RunResult& r, const Verdict& verdict)
{
    const WorkerReport& t = r.totals;
    JsonObject failures, errors;
    // Failure kinds are written even when zero, whereas errors holds only the kinds that have a
    // recorded detail.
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
    // Unlike the text summary, a single target is listed too. Positions are matched to the tallies
    // in the same way, with a default tally where none was reported.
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
    // reached compares the peak of connections held at once with the target, not the number opened
    // over the run: 1000 opened with at most 900 held misses a target of 1000.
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

// Picks one explanation in a fixed order: interruption, then missing connections or worker
// problems, then failed thresholds. A later cause is not mentioned once an earlier one applies,
// except that an interruption also quotes the first worker problem.
std::string failureMessage(const RunResult& r, const Verdict& verdict)
{
    if (verdict.passed)
        return {};
    if (r.interrupted) {
        std::string message = interruptedText(r);
        if (r.aborted)
            message += ", then aborted " + abortedText(r);
        if (!r.workerProblems.empty())
            message += "; " + r.workerProblems.front();
        return message;
    }
    // A worker's own problem text says more than a bare count, so it is preferred, and only the
    // first is used to stay on one line.
    if (r.missing > 0 || !r.workerProblems.empty())
        return r.workerProblems.empty() ? std::to_string(r.missing) + " connections unaccounted for"
                                        : r.workerProblems.front();
    // With a verdict from judge(), getting this far means at least one threshold failed, so the
    // list is not empty.
    std::string failed;
    for (const ThresholdResult& result : verdict.thresholds)
        if (!result.passed)
            failed += (failed.empty() ? "" : ", ") + result.threshold.text + " (" + result.actual.shown + ")";
    std::string message = "failed " + failed;
    // The most frequent failure kind, or the drops, name the cause.
    const auto& kinds = r.totals.failures;
    // max_element returns the first of equal maxima, so with 5 resets and 5 timeouts reset is
    // named. When all kinds are zero it points at index 0, which is why kinds[worst] is tested
    // before the kind is used.
    const auto worst = static_cast<std::size_t>(std::max_element(kinds.begin(), kinds.end()) - kinds.begin());
    std::string key = kinds[worst] > 0 ? std::string(failureKey(static_cast<FailureKind>(worst)))
                                       : r.totals.dropped > 0 ? "dropped" : "";
    // Index 0 is refused, spelled out as "connection refused" because the bare kind name reads
    // poorly in a sentence.
    const std::string name = kinds[worst] > 0 ? (worst == 0 ? std::string("connection refused")
                                                            : std::string(failureName(static_cast<FailureKind>(worst))))
                                              : std::string("dropped");
    // The cause is added only if a detail was recorded under that key; otherwise the message ends
    // with the list of failed thresholds.
    for (const FailureDetail& detail : r.details)
        if (detail.key == key)
            return message + ": " + name + ": " + detail.text;
    return message;
}

} // namespace wsload
