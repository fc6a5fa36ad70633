// One pass per poll() wake-up (at most 50 ms apart); every decision is taken on the clock.
#include "run_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "json_text.hpp"
#include "load_metrics.hpp"
#include "progress_line.hpp"
#include "stop_signals.hpp"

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

std::string jsonLine(const TimelineSample& sample, const WorkerReport& total)
{
    JsonObject failed;
    for (FailureKind kind : allFailureKinds)
        failed.add(failureKey(kind), total.failures[static_cast<std::size_t>(kind)]);
    return JsonObject()
               .add("t", jsonNumber(sample.seconds, 3))
               .add("stage", sample.closing ? "\"closing\"" : sample.stage >= 0 ? std::to_string(sample.stage + 1) : "null")
               .add("open", sample.held)
               .add("opened", sample.connected)
               .add("failed", failed.text())
               .add("dropped", sample.dropped)
               .add("closed", total.close.total())
               .add("server_count", sample.serverCount ? std::to_string(*sample.serverCount) : "null")
               .text() +
           "\n";
}

void rememberFirstDetails(std::vector<FailureDetail>& kept, std::vector<FailureDetail> fresh)
{
    for (FailureDetail& detail : fresh) {
        const bool known = std::any_of(kept.begin(), kept.end(), [&](const FailureDetail& d) { return d.key == detail.key; });
        if (!known)
            kept.push_back(std::move(detail));
    }
}

} // namespace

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
    Clock::time_point holdStart{}, holdEnd = Clock::time_point::max(), closeStart{}, closeDeadline{};
    const auto stagesEnd = start + std::chrono::duration_cast<Clock::duration>(schedule.totalDuration());
    int signalsAtClose = 0;
    ProgressLine progress(::isatty(STDERR_FILENO) == 1);
    auto nextSample = start;
    int lastJsonSecond = 0;
    result.timeline.push_back({});

    const auto beginClosing = [&](Clock::time_point now) {
        if (phase == Phase::holding || phase == Phase::staged)
            result.heldSeconds = secondsBetween(phase == Phase::staged ? start : holdStart, now);
        phase = Phase::closing;
        closeStart = now;
        closeDeadline = now + std::chrono::duration_cast<Clock::duration>(options.closeTimeout) + finalReportGrace;
        signalsAtClose = stopSignalCount();
        pool.requestClose();
    };
    // Ends when every worker is accounted for after the closing began (or before, if all
    // vanished), at the closing's deadline, or on a second signal.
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
            result.serverCount = serverCount;
        const WorkerReport total = pool.combined();
        result.peakHeld = std::max(result.peakHeld, total.held);
        for (std::size_t i = 0; i < result.targets.size() && i < total.targets.size(); ++i)
            result.targets[i].peakHeld = std::max(result.targets[i].peakHeld, total.targets[i].held);
        if (observers.metrics)
            observers.metrics->handle(entries, metricsFirst, [&] { return loadMetrics(result, total); });
        const double elapsed = secondsBetween(start, now);
        const int stage = phase == Phase::staged ? static_cast<int>(schedule.stageAt(
                                                       std::chrono::duration_cast<Micros>(now - start)))
                                                 : -1;
        if (now >= nextSample) {
            TimelineSample sample{elapsed, total.held, total.connected, total.failed(), total.dropped,
                                  serverCount, phase == Phase::closing, stage};
            result.timeline.push_back(sample);
            nextSample += sampleEvery;
            if (jsonLines != nullptr && static_cast<int>(elapsed) > lastJsonSecond) {
                lastJsonSecond = static_cast<int>(elapsed);
                if (auto problem = jsonLines->write(jsonLine(sample, total)); !problem.empty()) {
                    std::fprintf(stderr, "wstally-load: %s\n", problem.c_str());
                    jsonLines = nullptr;
                }
            }
        }
        std::vector<std::string> fields = {"open " + std::to_string(total.held) + "/" + std::to_string(result.target),
                                           "failed " + std::to_string(total.failed()),
                                           "dropped " + std::to_string(total.dropped)};
        if (phase == Phase::staged)
            fields.push_back("stage " + std::to_string(std::min<std::size_t>(stage + 1, schedule.stages.size())) + "/" +
                             std::to_string(schedule.stages.size()));
        else
            fields.push_back(phase == Phase::opening ? "opening" : phase == Phase::holding ? "holding" : "closing");
        if (phase == Phase::staged)
            fields.push_back(clockText(secondsBetween(now, std::max(now, stagesEnd))) + " left");
        else if (phase == Phase::holding && holdEnd != Clock::time_point::max())
            fields.push_back(clockText(secondsBetween(now, std::max(now, holdEnd))) + " left");
        fields.push_back(withSeparators(setupRateAt(result.timeline, result.timeline.size() - 1)) + "/s (1 s)");
        fields.push_back("in flight " + std::to_string(total.inflight));
        if (!subscribers.empty())
            fields.push_back("server " + (serverCount ? std::to_string(*serverCount) : std::string("?")));
        fields.push_back(clockText(elapsed));
        progress.show(now, fields);

        if (phase == Phase::closing) {
            if (pool.allAccounted())
                break;
            if (now >= closeDeadline || stopSignalCount() > signalsAtClose) {
                pool.readReports();
                pool.killAll();
                break;
            }
            continue;
        }
        if (pool.allAccounted()) {
            result.runSeconds = elapsed; // every worker is gone: nothing left to steer
            break;
        }
        if (stopSignalCount() > 0) {
            result.interrupted = true;
            beginClosing(now);
            continue;
        }
        if (phase == Phase::staged && now >= stagesEnd)
            beginClosing(now);
        if (phase == Phase::opening && total.phase >= WorkerPhase::hold) {
            phase = Phase::holding;
            holdStart = now;
            if (total.held == 0) {
                beginClosing(now); // nothing to hold
                continue;
            }
            if (options.hold)
                holdEnd = now + std::chrono::duration_cast<Clock::duration>(*options.hold);
        }
        if (phase == Phase::holding && now >= holdEnd)
            beginClosing(now);
    }
    const auto end = Clock::now();
    progress.clear();
    pool.readReports();
    pool.reapAll(std::chrono::seconds(2));
    rememberFirstDetails(result.details, pool.takeNewDetails());
    result.totals = pool.combined();
    result.missing = pool.unaccounted();
    result.workerProblems = pool.problems();
    if (closeStart != Clock::time_point{})
        result.closeSeconds = secondsBetween(closeStart, end);
    result.runSeconds = secondsBetween(start, end);
    TimelineSample last{result.runSeconds, result.totals.held, result.totals.connected, result.totals.failed(),
                        result.totals.dropped, result.serverCount, phase == Phase::closing, -1};
    result.timeline.push_back(last);
}

} // namespace wsload
