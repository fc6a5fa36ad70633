// Latencies to three significant digits ("n/a" without a sample); counts whole, with
// thousands separators; a unit after a space.
#include "results/run_summary.hpp"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "results/threshold_metrics.hpp"
#include "values/number_text.hpp"
#include "values/wall_time.hpp"

namespace wsload {
namespace {

// "during the hold", "while opening", ...; empty where the phase is not known.
std::string phaseText(const RunResult& r)
{
    const std::string& during = r.interruptedDuring;
    if (during == "opening")
        return "while opening";
    if (during == "hold")
        return "during the hold";
    if (during == "finishing")
        return "while finishing the last stage's handshakes";
    if (during == "closing")
        return "during the closing";
    // "stage 2" in a run of five stages becomes "during stage 2 of 5"; the total is left out when
    // the run carries no stages.
    if (during.starts_with("stage "))
        return "during " + during + (r.stages.empty() ? "" : " of " + std::to_string(r.stages.size()));
    // interruptionText takes the empty text as a phase it must leave out.
    return {};
}

// What a second interrupt cut short, after "aborted".
std::string abortedText(const RunResult& r)
{
    return "by a second interrupt during the closing: " + countText(r.missing) + " connections unaccounted for";
}

std::string latencyLine(const LatencyHistogram& histogram)
{
    // Past this point the mean divides by the count, and the minimum and maximum are read without
    // a check, so an empty histogram must leave here.
    if (histogram.count() == 0)
        return "n/a (no sample)";
    std::string line;
    // The names in summaryQuantiles are JSON keys, so "p999" is respelled "p99.9" for people and
    // the others are shown as they are. Comparing through std::string compares the text and not
    // the pointers.
    for (const auto& [name, q] : summaryQuantiles)
        line += std::string(name == std::string("p999") ? "p99.9 " : std::string(name) + " ") +
                formatLatency(histogram.quantileMicros(q)) + "  ";
    const double count = static_cast<double>(histogram.count());
    return line + "max " + formatLatency(static_cast<double>(*histogram.maxMicros())) + "  (mean " +
           formatLatency(static_cast<double>(histogram.sumMicros()) / count) + ", min " +
           formatLatency(static_cast<double>(*histogram.minMicros())) + "; " + countText(histogram.count()) +
           " samples)";
}

std::string setupLine(const RunResult& r)
{
    const auto rate = r.setupRate();
    const auto busiest = busiestSetupSecond(r);
    std::string text = "  set-up       " + countText(r.totals.connected) + " opened";
    // setupRate() is empty when the time to the last handshake is not above zero, and the line
    // then shows a rate of 0. Without a last handshake both the time and the average are left out.
    if (r.secondsToReach)
        text += " in " + secondsText(*r.secondsToReach) + ": " + rateText(rate.value_or(0)) +
                " from the start to the last handshake";
    if (busiest) {
        text += "; busiest 1 s " + rateText(*busiest);
        // The average over less than a second is a rate no whole second saw.
        if (r.secondsToReach && *r.secondsToReach < 1)
            text += " (every handshake fell within one second)";
    }
    return text + "\n";
}

std::string closedLine(const RunResult& r)
{
    const CloseCounts& close = r.totals.close;
    std::string text = "  closed       " + countText(close.total()) + " (" + closeModeName(r.closeMode) + ")";
    // A ramp down closes over its stages, the final closing at the end: two spans, not one.
    if (r.rampDownSeconds)
        text += ": " + countText(r.rampDownClosed) + " by the ramp down over " + secondsText(*r.rampDownSeconds) + ", " +
                countText(close.total() - std::min(r.rampDownClosed, close.total())) + " at the end";
    // The time is the final closing's alone, while the four counts that follow cover all closes,
    // the ramp down's included.
    return text + " in " + secondsText(r.closeSeconds) + ": " + countText(close.echo) + " with an echo, " +
           countText(close.noEcho) + " ended by the server without one, " + countText(close.reset) + " reset, " +
           countText(close.gaveUp) + " given up unanswered\n";
}

// The server's count at the run's peak beside this run's own open count at that moment,
// and a warning when a full reading disagrees.
std::string serverCountLines(const RunResult& r)
{
    // A run that watched no count gets no line at all; one that watched but has no reading says so
    // on the next check.
    if (!r.watched)
        return {};
    if (!r.serverCount)
        return "  server count unknown: no count came before the closing\n";
    const ServerCountReading& s = *r.serverCount;
    std::string text = "  server count " + countText(static_cast<double>(s.count)) + " at " +
                       secondsText(s.seconds, 1) + ", when this run had " + countText(s.open) + " open";
    // The percentage needs a connection open to divide by: a count of 950 beside 1,000 open is 95
    // percent. With none open only the two counts are shown.
    if (s.open > 0)
        text += " (" + percentText(100.0 * static_cast<double>(s.count) / static_cast<double>(s.open)) + ")";
    // With a single count URL that answered there is nothing to explain. A single URL that did not
    // answer still gets the note, as 0 of 1.
    if (s.urls > 1 || !s.complete())
        text += "; summed over " + std::to_string(s.urlsUp) + " of " + std::to_string(s.urls) + " count URLs";
    if (!s.complete())
        text += ", the others not answering";
    text += "\n";
    // A warning needs a full reading that is not negative and differs from this run's own count. A
    // partial sum lacks some URLs, so its shortfall says nothing about lost connections. The
    // std::max comes before the cast because a negative count would otherwise turn into a huge
    // unsigned number.
    if (!s.complete() || static_cast<std::uint64_t>(std::max<std::int64_t>(s.count, 0)) == s.open || s.count < 0)
        return text;
    // The count is now known to be non-negative and different from `open`, so each subtraction
    // below is taken in the direction that cannot wrap.
    const auto count = static_cast<std::uint64_t>(s.count);
    if (count < s.open)
        return text + "  warning      the server counted " + countText(s.open - count) +
               " fewer connections than this run had open at that moment\n";
    return text + "  warning      the server counted " + countText(count - s.open) +
           " more connections than this run had open at that moment (other clients count too)\n";
}

std::string millisText(std::int64_t micros)
{
    // Microseconds are shown as milliseconds to three decimals, which loses nothing: 1,500 becomes
    // "1.500 ms". A negative value, from a start before the planned one, keeps its sign.
    char text[48];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
    return text;
}

// This segment's share beside the whole run's; when it began beside when it was to; for a
// merge of segments, how far apart they began.
std::string runPlaceLines(const RunResult& r)
{
    std::string text;
    if (r.segment) {
        const LoadSchedule& whole = r.wholeSchedule;
        text += "  segment      " + std::to_string(r.segment->index) + " of " + std::to_string(r.segment->count) +
                " of run " + r.runId + ": " + countText(r.target) + " of the whole run's " +
                countText(static_cast<std::uint64_t>(whole.peakLevel())) + " connections";
        // The whole rate is rounded up to an integer before partOf shares it out, so 250.5 is
        // shared as 251. Taking off 1e-9 first keeps rounding noise just above 250 from making it
        // 251. The segment's index counts from 1 and partOf is given it from 0. Staged schedules
        // have no such rate to show.
        if (!whole.staged() && whole.rate > 0)
            text += " at most " + rateText(static_cast<double>(partOf(static_cast<std::int64_t>(std::ceil(whole.rate - 1e-9)),
                                                                     r.segment->count, r.segment->index - 1))) +
                    " of " + rateText(whole.rate);
        text += "\n";
    }
    // A merge of segments has a start for each of them and reports those in the block below. An
    // actual start of 0 means that it is not known.
    if (r.plannedStart && r.actualStart > 0 && r.segmentStarts.empty()) {
        text += "  start        planned " + wallTimeText(*r.plannedStart) + ", began " +
                millisText(r.actualStart - *r.plannedStart) + " late";
        // An empty optional does not equal false, so a clock whose state could not be read adds no
        // remark.
        if (r.clockSynchronised == false)
            text += "; the clock did not say it was synchronised";
        text += "\n";
    }
    if (!r.segmentStarts.empty()) {
        // Both ends begin at the first segment's start and widen from there, which needs the list
        // to be non-empty. Starts at 10, 250 and 90 ms give a spread of 240 ms.
        std::int64_t first = r.segmentStarts.front().actualStart, last = first;
        for (const SegmentStart& start : r.segmentStarts) {
            first = std::min(first, start.actualStart);
            last = std::max(last, start.actualStart);
        }
        text += "  segments     " + std::to_string(r.segmentStarts.size()) + " of run " + r.runId + ", started within " +
                millisText(last - first) + " of each other";
        // The delay is that of the segment that began last, so the others were no later than this.
        if (r.plannedStart)
            text += ", the last " + millisText(last - *r.plannedStart) + " after the planned start";
        text += "\n";
    }
    return text;
}

// Why a run whose thresholds may all have passed did not.
std::string incompleteText(const RunResult& r)
{
    // Called when the verdict is not complete, so without a worker problem the missing count is
    // above zero. Of several problems only the first is given, to keep the reason to one line.
    return r.workerProblems.empty() ? countText(r.missing) + " connections unaccounted for" : r.workerProblems.front();
}

} // namespace

// The text must begin with the word "interrupted": formatSummaryText cuts that word off by its
// length. A signal other than the two named here adds nothing.
std::string interruptionText(const RunResult& r)
{
    std::string text = "interrupted";
    if (r.stopSignal == SIGINT)
        text += " by SIGINT";
    else if (r.stopSignal == SIGTERM)
        text += " by SIGTERM";
    const std::string phase = phaseText(r);
    return phase.empty() ? text : text + " " + phase;
}

const char* closeModeName(CloseMode mode)
{
    return mode == CloseMode::abort ? "abort" : "graceful";
}

Verdict judge(const RunResult& result)
{
    Verdict verdict;
    // The thresholds are evaluated for an interrupted or incomplete run too, so that the summary
    // can still show their figures.
    verdict.thresholds = evaluateThresholds(result.thresholds, result);
    verdict.complete = result.missing == 0 && result.workerProblems.empty();
    // std::all_of is true for an empty list, so a run without thresholds passes when it is
    // complete and was not interrupted.
    verdict.passed = verdict.complete && !result.interrupted &&
                     std::all_of(verdict.thresholds.begin(), verdict.thresholds.end(),
                                 [](const ThresholdResult& t) { return t.passed; });
    return verdict;
}

std::string formatSummaryText(const RunResult& r, const Verdict& verdict)
{
    const WorkerReport& t = r.totals;
    std::string text = "wstally-load " + r.url + "\n" + runPlaceLines(r);
    text += "  connections  " + countText(r.peakHeld) + " of " + countText(r.target) + " open at once, " +
            std::to_string(r.procs) + (r.procs == 1 ? " process\n" : " processes\n");
    text += setupLine(r);
    text += "  handshake    " + latencyLine(t.handshake) + "\n";
    if (t.pingsSent > 0)
        text += "  ping         " + latencyLine(t.pingRoundTrip) + ", " + countText(t.pingsSent) + " sent\n";
    text += "  failures     " + countText(t.failed()) + " (";
    // Only `refused` goes without a comma, which is right as long as it comes first in
    // allFailureKinds.
    for (FailureKind kind : allFailureKinds)
        text += std::string(kind == FailureKind::refused ? "" : ", ") + std::string(failureName(kind)) + " " +
                countText(t.failures[static_cast<std::size_t>(kind)]);
    text += ")\n";
    if (t.cancelled > 0)
        text += "  cancelled    " + countText(t.cancelled) + " handshakes still in flight when closing\n";
    text += "  held         " + secondsText(r.heldSeconds) + ", " + countText(t.dropped) + " dropped\n";
    text += closedLine(r);
    // A single target's figures would repeat the totals above, so the list starts at two.
    if (r.targets.size() > 1)
        for (std::size_t i = 0; i < r.targets.size(); ++i) {
            // The tallies are matched to the targets by index. If the totals hold fewer tallies
            // than there are targets, the rest are shown with zeros and not read past the end.
            const TargetTally tally = i < t.targets.size() ? t.targets[i] : TargetTally{};
            text += std::string(i == 0 ? "  targets      " : "               ") + r.targets[i].url + " (weight " +
                    std::to_string(r.targets[i].weight) + "): " + countText(tally.connected) + " opened, " +
                    countText(r.targets[i].peakHeld) + " open at most, " + countText(tally.failed) + " failed, " +
                    countText(tally.dropped) + " dropped, " + countText(tally.closed) + " closed; handshake p50 " +
                    formatLatency(tally.handshake.quantileMicros(0.5)) + ", p99 " +
                    formatLatency(tally.handshake.quantileMicros(0.99)) + "\n";
        }
    if (r.interrupted) {
        // Cuts the leading "interrupted", which the line's label already says, and then the space
        // after it: "interrupted by SIGINT during the hold" leaves "by SIGINT during the hold".
        // With neither signal nor phase known nothing is left, and substr(1) would throw on the
        // empty text.
        const std::string how = interruptionText(r).substr(std::string("interrupted").size());
        text += "  interrupted  " + (how.empty() ? std::string("(by a signal)") : how.substr(1)) + "\n";
    }
    // The aborted line already gives the missing connections, so the two lines exclude each other.
    // A worker problem brings up the missing line even when the count is 0.
    if (r.aborted)
        text += "  aborted      " + abortedText(r) + "\n";
    else if (r.missing > 0 || !r.workerProblems.empty())
        text += "  missing      " + countText(r.missing) + " connections unaccounted for\n";
    for (const std::string& problem : r.workerProblems)
        text += "  worker       " + problem + "\n";
    if (t.messagesSent > 0)
        text += "  traffic      " + countText(t.messagesSent) + " messages sent\n";
    text += serverCountLines(r);
    char rss[64];
    // Bytes are divided by 1024 twice, so 52,428,800 shows as 50.0 MiB.
    std::snprintf(rss, sizeof rss, "%.1f MiB", static_cast<double>(t.rssBytes) / (1024.0 * 1024.0));
    text += "  client RSS   " + std::string(rss) + " in the workers\n";
    for (std::size_t i = 0; i < r.details.size(); ++i)
        text += std::string(i == 0 ? "  first errors " : "               ") + r.details[i].key + ": " +
                r.details[i].text + "\n";
    for (std::size_t i = 0; i < verdict.thresholds.size(); ++i) {
        const ThresholdResult& result = verdict.thresholds[i];
        text += std::string(i == 0 ? "  thresholds   " : "               ") + (result.passed ? "passed  " : "FAILED  ") +
                result.threshold.text + "  (" + result.actual.shown + ")\n";
    }
    text += std::string("  verdict      ") + (verdict.passed ? "passed" : "FAILED");
    // An interruption is named before incomplete figures, the same order of causes as in
    // failureMessage. Failed thresholds need no reason here, as their own lines show them.
    if (r.interrupted)
        text += " (" + interruptionText(r) + ")";
    else if (!verdict.complete)
        text += " (figures incomplete: " + incompleteText(r) + ")";
    return text + "\n";
}

std::string failureMessage(const RunResult& r, const Verdict& verdict, const std::string& runName)
{
    if (verdict.passed)
        return {};
    const std::string prefix = runName.empty() ? "" : runName + ": ";
    if (r.interrupted) {
        std::string message = prefix + interruptionText(r);
        if (r.aborted)
            message += ", then aborted " + abortedText(r);
        if (!r.workerProblems.empty())
            message += "; " + r.workerProblems.front();
        return message;
    }
    if (!verdict.complete)
        return incompleteText(r);
    // The run was neither interrupted nor incomplete, so for a verdict from judge() at least one
    // threshold failed and the list is not empty.
    std::string failed;
    for (const ThresholdResult& result : verdict.thresholds)
        if (!result.passed)
            failed += (failed.empty() ? "" : ", ") + result.threshold.text + " (" + result.actual.shown + ")";
    std::string message = "failed " + failed;
    // The most frequent failure kind, or the drops, name the cause.
    const auto& kinds = r.totals.failures;
    // With equal counts std::max_element gives the first kind. It also gives index 0 when all
    // counts are zero, so the count itself is checked before the kind is used as a cause.
    const auto worst = static_cast<std::size_t>(std::max_element(kinds.begin(), kinds.end()) - kinds.begin());
    // `key` finds the kind's text among the details, while `name` is what the message shows. Drops
    // are considered only when no handshake failed, however many there were.
    std::string key = kinds[worst] > 0 ? std::string(failureKey(static_cast<FailureKind>(worst)))
                                       : r.totals.dropped > 0 ? "dropped" : "";
    const std::string name = kinds[worst] > 0 ? (worst == 0 ? std::string("connection refused")
                                                            : std::string(failureName(static_cast<FailureKind>(worst))))
                                              : std::string("dropped");
    // Without a detail for that cause the message ends after the failed thresholds.
    for (const FailureDetail& detail : r.details)
        if (detail.key == key)
            return message + ": " + name + ": " + detail.text;
    return message;
}

} // namespace wsload
