// The parent never holds connections itself: it polls its workers' report pipes (and the
// /ws-count subscriber with --watch), samples the run every 250 ms and steers its stages.
#include "load_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "count_subscriber.hpp"
#include "html_report.hpp"
#include "open_file_limit.hpp"
#include "progress_line.hpp"
#include "run_summary.hpp"
#include "stop_signals.hpp"
#include "worker_plan.hpp"
#include "worker_pool.hpp"

namespace wsload {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto sampleEvery = std::chrono::milliseconds(250);
// The workers wait 2 s for close echoes; past this they are killed.
constexpr auto closeLimit = std::chrono::seconds(5);

enum class Stage { ramp, hold, closing };

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::string selfExecutable()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("wstally-load");
}

// Handshakes per second over the last second of samples.
double recentRate(const std::vector<TimelineSample>& timeline)
{
    if (timeline.size() < 2)
        return 0;
    const TimelineSample& last = timeline.back();
    const TimelineSample& first = timeline[timeline.size() - std::min<std::size_t>(timeline.size(), 5)];
    const double span = last.seconds - first.seconds;
    return span > 0 ? static_cast<double>(last.connected - first.connected) / span : 0;
}

std::string progressText(const RunResult& result, const WorkerReport& total, double elapsed,
                         const CountSubscriber* subscriber)
{
    char text[256];
    std::snprintf(text, sizeof text, "connected %llu/%llu  in flight %llu  failed %llu  %.0f/s  %.1fs",
                  static_cast<unsigned long long>(total.held), static_cast<unsigned long long>(result.target),
                  static_cast<unsigned long long>(total.inflight), static_cast<unsigned long long>(total.failed()),
                  recentRate(result.timeline), elapsed);
    std::string line = text;
    if (subscriber != nullptr)
        line += "  server " + (subscriber->count() ? std::to_string(*subscriber->count()) : std::string("?"));
    return line;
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

int runLoad(const LoadOptions& options)
{
    installStopSignals();
    raiseOpenFileLimit();
    const std::vector<LoadOptions> shares = planWorkers(options, hardOpenFileLimit());
    std::vector<std::vector<std::string>> workerArgs;
    for (const LoadOptions& share : shares)
        workerArgs.push_back(workerArguments(share));

    const auto start = Clock::now();
    const auto startMonotonicUs = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    WorkerPool pool;
    if (auto spawned = pool.spawn(selfExecutable(), workerArgs); !spawned) {
        std::fprintf(stderr, "wstally-load: %s\n", spawned.error().c_str());
        return 1;
    }
    std::unique_ptr<CountSubscriber> subscriber;
    if (options.watch) {
        Endpoint countEndpoint = options.target;
        countEndpoint.path = "/ws-count";
        subscriber = std::make_unique<CountSubscriber>(countEndpoint, options.timeout);
    }

    RunResult result;
    result.url = options.target.url();
    result.target = static_cast<std::uint64_t>(options.connections);
    result.procs = shares.size();
    result.closeMode = options.closeMode;
    result.watched = options.watch;
    std::vector<FailureDetail> details;
    std::uint64_t peakRss = 0;
    Stage stage = Stage::ramp;
    Clock::time_point rampEnd{}, holdEnd = Clock::time_point::max(), closeStart{}, closeDeadline{};
    int signalsAtClose = 0;
    ProgressLine progress(::isatty(STDERR_FILENO) == 1);
    auto nextSample = start;

    const auto beginClosing = [&](Clock::time_point now) {
        stage = Stage::closing;
        closeStart = now;
        closeDeadline = now + closeLimit;
        signalsAtClose = stopSignalCount();
        pool.requestClose();
    };
    // Ends when every worker has finished closing, at the closing deadline, or on a second signal.
    for (;;) {
        std::vector<pollfd> entries;
        pool.addPollEntries(entries);
        if (subscriber)
            entries.push_back(subscriber->pollEntry());
        ::poll(entries.data(), entries.size(), 50);
        pool.readReports();
        rememberFirstDetails(details, pool.takeNewDetails());
        const auto now = Clock::now();
        if (subscriber) {
            subscriber->handle(entries.back().fd >= 0 ? entries.back().revents : 0);
            subscriber->tick(now);
            if (subscriber->count())
                result.serverCount = subscriber->count();
        }
        const WorkerReport total = pool.combined();
        result.peakHeld = std::max(result.peakHeld, total.held);
        peakRss = std::max(peakRss, total.rssBytes);
        if (now >= nextSample) {
            result.timeline.push_back({secondsBetween(start, now), total.held, total.connected,
                                       subscriber ? subscriber->count() : std::nullopt});
            nextSample += sampleEvery;
        }
        progress.show(now, progressText(result, total, secondsBetween(start, now), subscriber.get()));

        if (stage == Stage::closing) {
            if (pool.allEnded())
                break;
            if (now >= closeDeadline || stopSignalCount() > signalsAtClose) {
                pool.killAll();
                break;
            }
            continue;
        }
        if (stopSignalCount() > 0) {
            result.interrupted = true;
            beginClosing(now);
            continue;
        }
        if (stage == Stage::ramp && total.phase >= WorkerPhase::hold) {
            stage = Stage::hold;
            rampEnd = now;
            if (total.held == 0) {
                beginClosing(now); // nothing to hold
                continue;
            }
            if (options.hold)
                holdEnd = now + *options.hold;
        }
        if (stage == Stage::hold && now >= holdEnd)
            beginClosing(now);
    }
    const auto end = Clock::now();
    pool.readReports();
    pool.reapAll(std::chrono::seconds(2));
    progress.clear();

    result.totals = pool.combined();
    result.totals.rssBytes = peakRss;
    if (result.totals.lastConnectUs > 0)
        result.secondsToReach = static_cast<double>(result.totals.lastConnectUs - startMonotonicUs) / 1e6;
    if (rampEnd != Clock::time_point{})
        result.heldSeconds = secondsBetween(rampEnd, closeStart);
    result.closeSeconds = secondsBetween(closeStart, end);

    const std::string summary = options.json ? formatSummaryJson(result) : formatSummaryText(result);
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    int status = result.reached() ? 0 : 1;
    if (!options.reportPath.empty()) {
        if (auto problem = writeHtmlReport(options.reportPath, result); !problem.empty()) {
            std::fprintf(stderr, "wstally-load: %s\n", problem.c_str());
            status = 1;
        }
    }
    for (const std::string& line : pool.abnormalExits())
        std::fprintf(stderr, "wstally-load: %s\n", line.c_str());
    if (!result.reached())
        std::fprintf(stderr, "wstally-load: %s\n", shortfallMessage(result, details).c_str());
    return status;
}

} // namespace wsload
