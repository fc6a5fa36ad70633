// One pass per poll() wake-up (at most 50 ms apart); every decision is taken on the clock.
#include "run_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "metrics/load_metrics.hpp"
#include "results/json_output.hpp"
#include "results/progress_line.hpp"
#include "results/timeline_json.hpp"
#include "workers/stop_signals.hpp"

namespace wsload {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto sampleEvery = std::chrono::milliseconds(250);

enum class Phase { opening, holding, staged, closing };

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::string withSeparators(double value)
{
    std::string digits = std::to_string(static_cast<long long>(value + 0.5));
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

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

void rememberFirstDetails(std::vector<FailureDetail>& kept, std::vector<FailureDetail> fresh)
{
    for (FailureDetail& detail : fresh) {
        const bool known = std::any_of(kept.begin(), kept.end(), [&](const FailureDetail& d) { return d.key == detail.key; });
        if (!known)
            kept.push_back(std::move(detail));
    }
}

// "server 600", or with several count URLs "server 600 (300+300)", "?" for one that does
// not answer.
std::string serverCountField(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers,
                             std::optional<std::int64_t> sum)
{
    std::string field = "server " + (sum ? std::to_string(*sum) : std::string("?"));
    if (subscribers.size() < 2)
        return field;
    std::string parts;
    for (const auto& subscriber : subscribers)
        parts += (parts.empty() ? "" : "+") + (subscriber->count() ? std::to_string(*subscriber->count()) : std::string("?"));
    return field + " (" + parts + ")";
}

} // namespace

std::vector<WatchedCount> watchedCounts(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers)
{
    std::vector<WatchedCount> counts;
    for (const auto& subscriber : subscribers)
        counts.push_back({subscriber->endpoint().url(), subscriber->count()});
    return counts;
}

std::optional<std::int64_t> watchedCount(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers)
{
    std::optional<std::int64_t> total;
    for (const auto& subscriber : subscribers)
        if (subscriber->count())
            total = total.value_or(0) + *subscriber->count();
    return total;
}

void driveRun(const LoadOptions& options, WorkerPool& pool, RunObservers& observers, RunResult& result)
{
    auto& subscribers = observers.subscribers;
    OutputFile* jsonLines = observers.jsonLines;
    const LoadSchedule& schedule = options.schedule;
    const auto start = Clock::now();
    Phase phase = schedule.staged() ? Phase::staged : Phase::opening;
    Clock::time_point holdStart{}, holdEnd = Clock::time_point::max(), closeStart{};
    const auto stagesEnd = start + std::chrono::duration_cast<Clock::duration>(schedule.totalDuration());
    ProgressLine progress(::isatty(STDERR_FILENO) == 1);
    auto nextSample = start;
    int lastJsonSecond = 0;
    std::optional<std::int64_t> latestServerCount;
    result.timeline.push_back({});

    // The hold (or the stages) is over: its figures are taken now, before the closing.
    const auto endLoad = [&](Clock::time_point now, const WorkerReport& total) {
        if (phase == Phase::holding)
            result.heldSeconds = secondsBetween(holdStart, now);
        if (phase == Phase::staged) {
            const StageTimes times = stageTimesUntil(schedule.stages, secondsBetween(start, now));
            result.heldSeconds = times.atPeak;
            if (times.anyFalling) {
                result.rampDownSeconds = times.falling;
                result.rampDownClosed = total.close.total();
            }
        }
    };
    const auto beginClosing = [&](Clock::time_point now, const WorkerReport& total) {
        endLoad(now, total);
        phase = Phase::closing;
        closeStart = now;
        pool.requestClose();
    };
    // Ends when every worker is accounted for after the closing began (or before, if all
    // vanished), a worker that stops making progress being killed, or on a second signal.
    for (;;) {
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
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            const pollfd& entry = entries[subscribersFirst + i];
            subscribers[i]->handle(entry.fd >= 0 ? entry.revents : 0);
            subscribers[i]->tick(now);
        }
        const auto serverCount = watchedCount(subscribers);
        if (serverCount)
            latestServerCount = serverCount;
        // The summary's count is the one seen when the closing began, not one the closing lowered.
        if (serverCount && phase != Phase::closing) {
            result.serverCount = serverCount;
            observers.countsRead.clear();
            for (const auto& subscriber : subscribers)
                observers.countsRead.push_back(subscriber->count());
        }
        const WorkerReport total = pool.combined();
        result.peakHeld = std::max(result.peakHeld, total.held);
        for (std::size_t i = 0; i < result.targets.size() && i < total.targets.size(); ++i)
            result.targets[i].peakHeld = std::max(result.targets[i].peakHeld, total.targets[i].held);
        if (observers.metrics)
            observers.metrics->handle(entries, metricsFirst,
                                      [&] { return loadMetrics(result, total, watchedCounts(subscribers)); });
        const double elapsed = secondsBetween(start, now);
        // Past the last stage's end (finishing its handshakes) the last stage is still the one shown.
        const int stage = phase == Phase::staged
                              ? static_cast<int>(std::min(schedule.stageAt(std::chrono::duration_cast<Micros>(now - start)),
                                                          schedule.stages.size() - 1))
                              : -1;
        if (now >= nextSample) {
            const TimelineSample sample = sampleOf(total, elapsed, serverCount, phase == Phase::closing, stage);
            result.timeline.push_back(sample);
            nextSample += sampleEvery;
            if (startsNewSecond(elapsed, lastJsonSecond) && jsonLines != nullptr) {
                if (auto problem = jsonLines->write(jsonText(timelineRecord(sample)) + "\n"); !problem.empty()) {
                    std::fprintf(stderr, "wstally-load: %s\n", problem.c_str());
                    jsonLines = nullptr;
                }
            }
        }
        std::vector<std::string> fields = {"open " + std::to_string(total.held) + "/" + std::to_string(result.target),
                                           "failed " + std::to_string(total.failed()),
                                           "dropped " + std::to_string(total.dropped)};
        if (phase == Phase::staged)
            fields.push_back("stage " + std::to_string(stage + 1) + "/" + std::to_string(schedule.stages.size()));
        else
            fields.push_back(phase == Phase::opening ? "opening" : phase == Phase::holding ? "holding" : "closing");
        if (phase == Phase::staged)
            fields.push_back(now >= stagesEnd ? std::string("finishing handshakes")
                                              : clockText(secondsBetween(now, stagesEnd)) + " left");
        else if (phase == Phase::holding && holdEnd != Clock::time_point::max())
            fields.push_back(clockText(secondsBetween(now, std::max(now, holdEnd))) + " left");
        fields.push_back(withSeparators(setupRateAt(result.timeline, result.timeline.size() - 1)) + "/s (1 s)");
        fields.push_back("in flight " + std::to_string(total.inflight));
        if (!subscribers.empty())
            fields.push_back(serverCountField(subscribers, serverCount));
        fields.push_back(clockText(elapsed));
        progress.show(now, fields);

        if (phase == Phase::closing) {
            if (pool.allAccounted())
                break;
            if (stopSignalCount() >= 2) {
                // The user's second word: no more waiting for the workers' final reports.
                pool.readReports();
                pool.abandonAll();
                result.aborted = true;
                break;
            }
            // A worker that stops making progress is killed; its pipe's end then accounts for it.
            pool.killQuiet(std::chrono::duration_cast<Clock::duration>(options.closeTimeout) + finalReportGrace);
            continue;
        }
        if (pool.allAccounted()) {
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
            if (total.held == 0) {
                beginClosing(now, total); // nothing to hold
                continue;
            }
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
    pool.readReports();
    pool.reapAll(std::chrono::seconds(2));
    rememberFirstDetails(result.details, pool.takeNewDetails());
    result.totals = pool.combined();
    result.missing = pool.unaccounted();
    result.workerProblems = pool.problems();
    if (const auto busiest = pool.connects().busiestSecond())
        result.busiestSetupSecond = static_cast<double>(*busiest);
    if (closeStart != Clock::time_point{})
        result.closeSeconds = secondsBetween(closeStart, end);
    result.runSeconds = secondsBetween(start, end);
    result.timeline.push_back(sampleOf(result.totals, result.runSeconds, latestServerCount, phase == Phase::closing, -1));
}

} // namespace wsload
