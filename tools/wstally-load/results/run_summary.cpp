// Latencies to three significant digits ("n/a" without a sample); counts whole.
#include "results/run_summary.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "results/threshold_metrics.hpp"

namespace wsload {
namespace {

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "interrupted by SIGINT"; "interrupted" where the signal is not known (a merged summary).
std::string interruptedText(const RunResult& r)
{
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

std::string latencyLine(const LatencyHistogram& histogram)
{
    if (histogram.count() == 0)
        return "n/a (no sample)";
    std::string line;
    for (const auto& [name, q] : summaryQuantiles)
        line += std::string(name == std::string("p999") ? "p99.9 " : std::string(name) + " ") +
                formatLatency(histogram.quantileMicros(q)) + "  ";
    const auto max = histogram.maxMicros();
    return line + "max " + formatLatency(static_cast<double>(*max)) + "  (" + std::to_string(histogram.count()) +
           " samples)";
}

} // namespace

const char* closeModeName(CloseMode mode)
{
    return mode == CloseMode::abort ? "abort" : "graceful";
}

Verdict judge(const RunResult& result)
{
    Verdict verdict;
    verdict.thresholds = evaluateThresholds(result.thresholds, result);
    verdict.complete = result.missing == 0 && result.workerProblems.empty();
    verdict.passed = verdict.complete && !result.interrupted &&
                     std::all_of(verdict.thresholds.begin(), verdict.thresholds.end(),
                                 [](const ThresholdResult& t) { return t.passed; });
    return verdict;
}

std::string formatSummaryText(const RunResult& r, const Verdict& verdict)
{
    const WorkerReport& t = r.totals;
    std::string text = "wstally-load " + r.url + "\n";
    text += "  connections  " + std::to_string(r.peakHeld) + " of " + std::to_string(r.target) + " open at once, " +
            std::to_string(r.procs) + (r.procs == 1 ? " process\n" : " processes\n");
    const auto rate = r.setupRate();
    const auto busiest = busiestSetupSecond(r);
    text += "  set-up       " + std::to_string(t.connected) + " opened";
    if (r.secondsToReach)
        text += " in " + fixed(*r.secondsToReach, 3) + " s: " + fixed(rate.value_or(0), 0) +
                "/s from the start to the last handshake";
    if (busiest)
        text += "; busiest 1 s " + fixed(*busiest, 0) + "/s";
    text += "\n  handshake    " + latencyLine(t.handshake) + "\n";
    if (t.pingsSent > 0)
        text += "  ping         " + latencyLine(t.pingRoundTrip) + ", " + std::to_string(t.pingsSent) + " sent\n";
    text += "  failures     " + std::to_string(t.failed()) + " (";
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
    if (r.targets.size() > 1)
        for (std::size_t i = 0; i < r.targets.size(); ++i) {
            const TargetTally tally = i < t.targets.size() ? t.targets[i] : TargetTally{};
            text += std::string(i == 0 ? "  targets      " : "               ") + r.targets[i].url + " (weight " +
                    std::to_string(r.targets[i].weight) + "): " + std::to_string(tally.connected) + " opened, " +
                    std::to_string(r.targets[i].peakHeld) + " open at most, " + std::to_string(tally.failed) +
                    " failed, " + std::to_string(tally.dropped) + " dropped, " + std::to_string(tally.closed) +
                    " closed; handshake p50 " + formatLatency(tally.handshake.quantileMicros(0.5)) + ", p99 " +
                    formatLatency(tally.handshake.quantileMicros(0.99)) + "\n";
        }
    if (r.aborted)
        text += "  aborted      " + abortedText(r) + "\n";
    else if (r.missing > 0 || !r.workerProblems.empty())
        text += "  missing      " + std::to_string(r.missing) + " connections unaccounted for\n";
    for (const std::string& problem : r.workerProblems)
        text += "  worker       " + problem + "\n";
    if (t.messagesSent > 0)
        text += "  traffic      " + std::to_string(t.messagesSent) + " messages sent\n";
    if (r.watched)
        text += "  server count " + (r.serverCount ? std::to_string(*r.serverCount) : std::string("unknown")) + "\n";
    text += "  client RSS   " + fixed(static_cast<double>(t.rssBytes) / (1024.0 * 1024.0), 1) + " MiB in the workers\n";
    for (std::size_t i = 0; i < r.details.size(); ++i)
        text += std::string(i == 0 ? "  first errors " : "               ") + r.details[i].key + ": " +
                r.details[i].text + "\n";
    for (std::size_t i = 0; i < verdict.thresholds.size(); ++i) {
        const ThresholdResult& result = verdict.thresholds[i];
        text += std::string(i == 0 ? "  thresholds   " : "               ") + (result.passed ? "passed  " : "FAILED  ") +
                result.threshold.text + "  (" + result.actual.shown + ")\n";
    }
    text += std::string("  verdict      ") + (verdict.passed ? "passed" : "FAILED") +
            (r.interrupted ? " (" + interruptedText(r) + ")\n" : "\n");
    return text;
}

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
    if (r.missing > 0 || !r.workerProblems.empty())
        return r.workerProblems.empty() ? std::to_string(r.missing) + " connections unaccounted for"
                                        : r.workerProblems.front();
    std::string failed;
    for (const ThresholdResult& result : verdict.thresholds)
        if (!result.passed)
            failed += (failed.empty() ? "" : ", ") + result.threshold.text + " (" + result.actual.shown + ")";
    std::string message = "failed " + failed;
    // The most frequent failure kind, or the drops, name the cause.
    const auto& kinds = r.totals.failures;
    const auto worst = static_cast<std::size_t>(std::max_element(kinds.begin(), kinds.end()) - kinds.begin());
    std::string key = kinds[worst] > 0 ? std::string(failureKey(static_cast<FailureKind>(worst)))
                                       : r.totals.dropped > 0 ? "dropped" : "";
    const std::string name = kinds[worst] > 0 ? (worst == 0 ? std::string("connection refused")
                                                            : std::string(failureName(static_cast<FailureKind>(worst))))
                                              : std::string("dropped");
    for (const FailureDetail& detail : r.details)
        if (detail.key == key)
            return message + ": " + name + ": " + detail.text;
    return message;
}

} // namespace wsload
