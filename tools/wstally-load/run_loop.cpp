// One pass per poll() wake-up (at most 50 ms apart); every decision is taken on the clock.
#include "run_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "metrics/load_metrics.hpp"
#include "results/json_output.hpp"
#include "results/progress_line.hpp"
#include "results/timeline_json.hpp"
#include "values/number_text.hpp"
#include "workers/stop_signals.hpp"

namespace wsload {
namespace {

using Clock = std::chrono::steady_clock;

// Steers a running load from the parent process until its workers are accounted for or given up.
// Each pass of driveRun waits in poll(), takes in worker reports and count messages, samples the
// timeline, redraws the progress line and only then decides on a change of phase. The figures of
// the load are fixed in endLoad before the closing alters them, and the totals are gathered once
// the loop has ended. Count readings take a detour: they wait in a pending list until the workers
// have reported, so that both sides describe the same moment.
constexpr auto sampleEvery = std::chrono::milliseconds(250);

// A run starts as opening or, with stages, as staged; staged stands in for both opening and
// holding. Nothing leads out of closing but the end of the loop.
enum class Phase { opening, holding, staged, closing };

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Rounds to the nearest second before choosing the format, so 59.6 gives "1m00s" and not "60s".
std::string clockText(double seconds)
{
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 60)
        std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llds", whole);
    return text;
}

// Keeps the first detail for each key, in order of arrival. The search covers what this call has
// just added, so duplicates within one batch are dropped too.
void rememberFirstDetails(std::vector<FailureDetail>& kept, std::vector<FailureDetail> fresh)
{
    for (FailureDetail& detail : fresh) {
        const bool known = std::any_of(kept.begin(), kept.end(), [&](const FailureDetail& d) { return d.key == detail.key; });
        if (!known)
            kept.push_back(std::move(detail));
    }
}

// "server 600", or with several count URLs "server 600 (300+300)", "?" for one that does
// not answer and how many do: "server 300 (300+?, 1/2 up)".
std::string serverCountField(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers,
                             std::optional<std::int64_t> sum)
{
    std::string field = "server " + (sum ? countText(static_cast<double>(*sum)) : std::string("?"));
    // With one URL the sum already says everything, so the breakdown is left out.
    if (subscribers.size() < 2)
        return field;
    std::string parts;
    std::size_t up = 0;
    for (const auto& subscriber : subscribers) {
        parts += (parts.empty() ? "" : "+") +
                 (subscriber->count() ? countText(static_cast<double>(*subscriber->count())) : std::string("?"));
        up += subscriber->up() ? 1 : 0;
    }
    if (up < subscribers.size())
        parts += ", " + std::to_string(up) + "/" + std::to_string(subscribers.size()) + " up";
    return field + " (" + parts + ")";
}

// A count message's reading, waiting for the workers' reports of the same moment.
struct PendingReading {
    // Its open count stays 0 until settleReadings fills it in.
    ServerCountReading reading;
    std::vector<std::optional<std::int64_t>> counts; // each subscriber's
};

} // namespace

std::vector<WatchedCount> watchedCounts(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers)
{
    std::vector<WatchedCount> counts;
    for (const auto& subscriber : subscribers)
        counts.push_back({subscriber->endpoint().url(), subscriber->count()});
    return counts;
}

// Subscribers without a count are skipped, so the sum may be partial. A total of 0 means that a
// server reported 0, which differs from no count at all.
std::optional<std::int64_t> watchedCount(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers)
{
    std::optional<std::int64_t> total;
    for (const auto& subscriber : subscribers)
        if (subscriber->count())
            total = total.value_or(0) + *subscriber->count();
    return total;
}

// The caller must have filled in result.target and result.targets, which are read here. The call
// blocks until the run is over.
void driveRun(const LoadOptions& options, WorkerPool& pool, RunObservers& observers, RunResult& result,
              Clock::time_point timeZero)
{
    auto& subscribers = observers.subscribers;
    OutputFile* jsonLines = observers.jsonLines;
    // A failed write is reported once and ends the JSON lines by clearing the local pointer; the
    // load itself goes on.
    const auto writeJsonLine = [&](const TimelineSample& sample) {
        if (jsonLines == nullptr)
            return;
        if (auto problem = jsonLines->write(jsonText(timelineRecord(sample)) + "\n"); !problem.empty()) {
            std::fprintf(stderr, "wstally-load: %s\n", problem.c_str());
            jsonLines = nullptr;
        }
    };
    const LoadSchedule& schedule = options.schedule;
    const auto start = Clock::now();
    // Added to times measured from the start, so that they count from timeZero like the rest of
    // the timeline.
    const double zeroToStart = secondsBetween(timeZero, start);
    Phase phase = schedule.staged() ? Phase::staged : Phase::opening;
    // The maximum stands for a hold without an end, and the zero closeStart for a closing that
    // never began; both are tested further down.
    Clock::time_point holdStart{}, holdEnd = Clock::time_point::max(), closeStart{};
    const auto stagesEnd = start + std::chrono::duration_cast<Clock::duration>(schedule.totalDuration());
    ProgressLine progress(::isatty(STDERR_FILENO) == 1);
    auto nextSample = start;
    int lastJsonSecond = 0;
    // An all-zero sample opens the timeline, which gives later rates a starting point and lets the
    // progress line read the last sample before any other is taken.
    result.timeline.push_back({});
    result.timeline.back().seconds = zeroToStart;

    std::vector<std::uint64_t> messagesSeen(subscribers.size(), 0);
    std::optional<ServerCountReading> latestReading;
    std::vector<PendingReading> pending;
    std::vector<std::uint64_t> pendingMarks;
    // This run's open count: a worker that was lost took its connections with it.
    const auto liveOpen = [&](const WorkerReport& total) {
        const std::uint64_t lost = pool.lostConnections();
        return total.held > lost ? total.held - lost : 0;
    };
    // Readings that waited together get the same open count. The better one by betterPeakReading
    // is kept along with its per-URL counts, so the two always belong to the same reading.
    const auto settleReadings = [&](std::uint64_t open) {
        for (PendingReading& waiting : pending) {
            waiting.reading.open = open;
            if (betterPeakReading(waiting.reading, result.serverCount)) {
                result.serverCount = waiting.reading;
                observers.countsRead = waiting.counts;
            }
        }
        pending.clear();
    };

    // The hold (or the stages) is over: its figures are taken now, before the closing.
    const auto endLoad = [&](Clock::time_point now, const WorkerReport& total) {
        // Readings still waiting are settled with the open count of now, since the closing would
        // make a later one too low.
        settleReadings(liveOpen(total));
        if (phase == Phase::holding)
            result.heldSeconds = secondsBetween(holdStart, now);
        if (phase == Phase::staged) {
            // The times are cut off at now, so an interrupted run is credited only with the part
            // of its stages that took place.
            const StageTimes times = stageTimesUntil(schedule.stages, secondsBetween(start, now));
            result.heldSeconds = times.atPeak;
            if (times.anyFalling) {
                result.rampDownSeconds = times.falling;
                result.rampDownClosed = total.close.total();
            }
        }
    };
    // endLoad has to run first: it looks at the phase to choose the figures, and its close total
    // must not include connections closed by the request below.
    const auto beginClosing = [&](Clock::time_point now, const WorkerReport& total) {
        endLoad(now, total);
        phase = Phase::closing;
        closeStart = now;
        pool.requestClose();
    };
    // Ends when every worker is accounted for after the closing began (or before, if all
    // vanished), a worker that stops making progress being killed, or on a second signal.
    for (;;) {
        // The list is rebuilt on each pass, as the descriptors may change. Workers come first,
        // then subscribers, then metrics; the two saved indices find each group again after
        // poll().
        std::vector<pollfd> entries;
        pool.addPollEntries(entries);
        const std::size_t subscribersFirst = entries.size();
        for (const auto& subscriber : subscribers)
            entries.push_back(subscriber->pollEntry());
        const std::size_t metricsFirst = entries.size();
        if (observers.metrics)
            observers.metrics->addPollEntries(entries);
        ::poll(entries.data(), entries.size(), 50);
        pool.readReports();
        rememberFirstDetails(result.details, pool.takeNewDetails());
        const auto now = Clock::now();
        const double elapsed = secondsBetween(start, now) + zeroToStart; // on the timeline's clock
        bool newMessage = false;
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            const pollfd& entry = entries[subscribersFirst + i];
            // poll() ignores an entry with a negative descriptor, so a subscriber without a socket
            // is handed no events. tick still runs on every pass, with or without events.
            subscribers[i]->handle(entry.fd >= 0 ? entry.revents : 0);
            subscribers[i]->tick(now);
            // Compares message numbers rather than counts, so a message that repeats the same
            // count still makes a new reading.
            newMessage = newMessage || subscribers[i]->messages() != messagesSeen[i];
            messagesSeen[i] = subscribers[i]->messages();
        }
        const auto serverCount = watchedCount(subscribers);
        if (newMessage && serverCount) {
            PendingReading reading{{elapsed, *serverCount, 0, 0, static_cast<std::uint32_t>(subscribers.size())}, {}};
            for (const auto& subscriber : subscribers) {
                reading.counts.push_back(subscriber->count());
                reading.reading.urlsUp += subscriber->up() ? 1 : 0;
            }
            latestReading = reading.reading;
            // Once the closing has begun, a reading still feeds the timeline but can no longer
            // become the peak's.
            if (phase != Phase::closing) {
                // Only the first waiting reading notes the marks and asks for reports; those that
                // come before the answer join the same wait.
                if (pending.empty()) {
                    pendingMarks = pool.reportMarks();
                    pool.requestReports();
                }
                pending.push_back(std::move(reading));
            }
        } else if (!serverCount) {
            // With no server answering, later samples must not go on showing an old count.
            latestReading.reset();
        }
        const WorkerReport total = pool.combined();
        // All workers must have reported since the marks were taken; settling sooner would pair
        // the count with an older open figure.
        if (!pending.empty() && pool.reportedSince(pendingMarks))
            settleReadings(liveOpen(total));
        const std::uint64_t open = liveOpen(total);
        const std::uint64_t lost = total.held - open;
        if (observers.metrics)
            observers.metrics->handle(entries, metricsFirst,
                                      [&] { return loadMetrics(result, total, watchedCounts(subscribers)); });
        // Past the last stage's end (finishing its handshakes) the last stage is still the one shown.
        const int stage = phase == Phase::staged
                              ? static_cast<int>(std::min(schedule.stageAt(std::chrono::duration_cast<Micros>(now - start)),
                                                          schedule.stages.size() - 1))
                              : -1;
        // Recorded once, before the signal changes the phase below, so a stop during the hold
        // reads "hold" even though the closing follows in the same pass.
        if (stopSignalCount() > 0 && result.interruptedDuring.empty())
            result.interruptedDuring = phase == Phase::opening   ? "opening"
                                       : phase == Phase::holding ? "hold"
                                       : phase == Phase::closing ? "closing"
                                       : now >= stagesEnd        ? "finishing"
                                                                 : "stage " + std::to_string(stage + 1);
        if (now >= nextSample) {
            const TimelineSample sample = sampleOf(total, open, elapsed, latestReading, phase == Phase::closing, stage);
            result.timeline.push_back(sample);
            // Advances from the planned moment, not from now, so delays do not add up. After a
            // stall the missed samples are caught up one per pass.
            nextSample += sampleEvery;
            if (startsNewSecond(elapsed, lastJsonSecond))
                writeJsonLine(sample);
        }
        std::vector<ProgressField> fields = {{"open " + countText(open) + "/" + countText(result.target), 0}};
        if (lost > 0)
            fields.push_back({"LOST " + countText(lost) + " with a worker", 0});
        fields.push_back({"failed " + countText(total.failed()), 2});
        fields.push_back({"dropped " + countText(total.dropped), 2});
        if (phase == Phase::staged)
            fields.push_back({"stage " + std::to_string(stage + 1) + "/" + std::to_string(schedule.stages.size()), 3});
        else
            fields.push_back({phase == Phase::opening ? "opening" : phase == Phase::holding ? "holding" : "closing", 3});
        if (phase == Phase::staged)
            fields.push_back({now >= stagesEnd ? std::string("finishing handshakes")
                                               : clockText(secondsBetween(now, stagesEnd)) + " left",
                              4});
        else if (phase == Phase::holding && holdEnd != Clock::time_point::max())
            fields.push_back({clockText(secondsBetween(now, std::max(now, holdEnd))) + " left", 4});
        fields.push_back({rateText(setupRateAt(result.timeline, result.timeline.size() - 1)) + " (1 s)", 5});
        fields.push_back({"in flight " + countText(total.inflight), 6});
        if (!subscribers.empty())
            fields.push_back({serverCountField(subscribers, serverCount), 1});
        fields.push_back({"elapsed " + clockText(elapsed), 2});
        progress.show(now, fields);

        if (phase == Phase::closing) {
            if (pool.allAccounted())
                break;
            // If both signals arrive between two passes, the first pass begins the closing and the
            // next one ends up here.
            if (stopSignalCount() >= 2) {
                // The user's second word: no more waiting for the workers' final reports.
                pool.readReports();
                // Reports already in the pipes are read first, so that they still count in the
                // totals.
                pool.abandonAll();
                result.aborted = true;
                break;
            }
            // A worker that stops making progress is killed; its pipe's end then accounts for it.
            pool.killQuiet(std::chrono::duration_cast<Clock::duration>(options.closeTimeout) + finalReportGrace);
            continue;
        }
        if (pool.allAccounted()) {
            // No close is requested, so closeStart stays zero and no closing time is recorded.
            endLoad(now, total); // every worker is gone: nothing left to steer
            break;
        }
        if (stopSignalCount() > 0) {
            beginClosing(now, total); // at once, handshakes in flight cancelled
            continue;
        }
        // The stages are over once every handshake they started has ended (each within
        // --timeout): the closing must not cancel what the last stage asked for.
        if (phase == Phase::staged && now >= stagesEnd && total.phase >= WorkerPhase::hold) {
            beginClosing(now, total);
            continue;
        }
        if (phase == Phase::opening && total.phase >= WorkerPhase::hold) {
            phase = Phase::holding;
            holdStart = now;
            // The phase is set to holding first, so endLoad records a held time of zero.
            if (total.held == 0) {
                beginClosing(now, total); // nothing to hold
                continue;
            }
            // Without a hold time holdEnd stays at its maximum, and holding lasts until a signal
            // or until every worker is gone.
            if (options.hold)
                holdEnd = now + std::chrono::duration_cast<Clock::duration>(*options.hold);
        }
        if (phase == Phase::holding && now >= holdEnd)
            beginClosing(now, total);
    }
    const auto end = Clock::now();
    progress.clear();
    result.interrupted = stopSignalCount() > 0;
    result.stopSignal = firstStopSignal();
    // The last reports are read and the workers reaped before the details, totals and problems are
    // taken, so these include what arrived at the very end.
    pool.readReports();
    pool.reapAll(std::chrono::seconds(2));
    rememberFirstDetails(result.details, pool.takeNewDetails());
    result.totals = pool.combined();
    result.peakHeld = result.totals.peakHeld;
    // Bounded by both lists, since the totals may hold fewer targets than the result.
    for (std::size_t i = 0; i < result.targets.size() && i < result.totals.targets.size(); ++i)
        result.targets[i].peakHeld = result.totals.targets[i].peakHeld;
    result.missing = pool.unaccounted();
    result.workerProblems = pool.problems();
    // Counted from the tenth of a second the timeline begins in, as the summary keeps them.
    result.connects = pool.connects();
    // The division gives the slot that timeZero falls in: with slots of 100,000 microseconds,
    // 12,345,678 lies in slot 123, which becomes the first. Whole slots are shifted, so the start
    // is rounded down to a tenth.
    result.connects.shiftBack(std::chrono::duration_cast<std::chrono::microseconds>(timeZero.time_since_epoch()).count() /
                              std::chrono::duration_cast<std::chrono::microseconds>(RateSlots::slotLength).count());
    if (const auto busiest = result.connects.busiestSecond())
        result.busiestSetupSecond = static_cast<double>(*busiest);
    if (closeStart != Clock::time_point{})
        result.closeSeconds = secondsBetween(closeStart, end);
    result.runSeconds = secondsBetween(timeZero, end);
    const std::uint64_t lost = pool.lostConnections();
    // The closing sample is added whatever the 250 ms rhythm says and written even if its second
    // already has a line, so both outputs end on the final totals.
    result.timeline.push_back(sampleOf(result.totals, result.totals.held > lost ? result.totals.held - lost : 0,
                                       result.runSeconds, latestReading, phase == Phase::closing, -1));
    writeJsonLine(result.timeline.back());
}

} // namespace wsload
