// Before any connection: the target resolved, TLS set up, the output files opened. After
// the run: the summary (text or JSON), the report, the final figures for one more scrape of
// --metrics, and the exit status: an interruption first, then figures that are incomplete,
// then the thresholds.
#include "load_command.hpp"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/run_settings.hpp"
#include "cli/shared_options.hpp"
#include "client/count_subscriber.hpp"
#include "metrics/load_metrics.hpp"
#include "metrics/metrics_server.hpp"
#include "results/html_report.hpp"
#include "results/output_file.hpp"
#include "results/run_summary.hpp"
#include "run_loop.hpp"
#include "values/number_text.hpp"
#include "values/wall_time.hpp"
#include "workers/open_file_limit.hpp"
#include "workers/stop_signals.hpp"
#include "workers/worker_arguments.hpp"
#include "workers/worker_plan.hpp"
#include "workers/worker_pool.hpp"

namespace wsload {
namespace {

std::string selfExecutable()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("wstally-load");
}

RunMetadata metadataNow(const LoadOptions& options)
{
    RunMetadata meta;
    meta.version = WSTALLY_LOAD_VERSION;
    meta.startedAt = utcTimestamp();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    meta.host = host;
    meta.commandLine = options.commandLine;
    return meta;
}

int complain(const std::string& message, int status)
{
    std::fprintf(stderr, "wstally-load: %s\n", message.c_str());
    return status;
}

int exitStatusOf(const RunResult& result, const Verdict& verdict)
{
    if (result.interrupted)
        return 128 + (result.stopSignal > 0 ? result.stopSignal : SIGINT);
    if (!verdict.complete)
        return exitIncomplete;
    return verdict.passed ? exitPassed : exitFailed;
}

// Linux looks for a free local port to each server address among the even ports first:
// past about half the range (14,000 of 28,000), every further connect from that source
// address searches the whole even half first, and opening slows threefold or more.
void warnOfCrowdedSources(const LoadOptions& options)
{
    constexpr double crowded = 14'000;
    std::int64_t weights = 0;
    for (std::int64_t weight : options.spread)
        weights += weight;
    const double sources = static_cast<double>(std::max<std::size_t>(1, options.sources.size()));
    for (std::size_t i = 0; i < options.targets.size(); ++i) {
        const double perSource = static_cast<double>(options.schedule.connectionsStarted()) *
                                 static_cast<double>(options.spread[i]) / static_cast<double>(weights) / sources;
        if (perSource > crowded) {
            std::fprintf(stderr,
                         "wstally-load: note: about %s connections to %s from each source address; past %s the "
                         "kernel's search for a free port slows every connect (add --source addresses)\n",
                         countText(perSource).c_str(), options.targets[i].hostPort().c_str(), countText(crowded).c_str());
            return;
        }
    }
}

// --watch: the count URLs given, or each target server's own /ws-count, once per server;
// resolved, with TLS set up for wss:// ones.
Outcome<std::vector<std::unique_ptr<CountSubscriber>>> countSubscribers(const LoadOptions& options)
{
    std::vector<Endpoint> urls = options.watchUrls;
    if (options.watch && urls.empty()) {
        for (Endpoint own : options.targets) {
            own.path = "/ws-count";
            addCountUrl(urls, std::move(own));
        }
    }
    CountRequest request{nullptr, options.request};
    if (std::any_of(urls.begin(), urls.end(), [](const Endpoint& url) { return url.tls; })) {
        auto tls = TlsContext::create(options.tls);
        if (!tls)
            return Failure{tls.error()};
        request.tls = *tls;
    }
    std::vector<std::unique_ptr<CountSubscriber>> subscribers;
    for (const Endpoint& url : urls) {
        auto resolved = resolveEndpoint(url);
        if (!resolved)
            return Failure{resolved.error()};
        subscribers.push_back(std::make_unique<CountSubscriber>(*resolved, options.timeout, request));
    }
    return subscribers;
}

// The summary's server count at the peak is a sum over the URLs that answered: each left out
// is named.
void noteCountsLeftOut(const RunObservers& observers)
{
    const auto& subscribers = observers.subscribers;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        const bool read = i < observers.countsRead.size() ? observers.countsRead[i].has_value() : subscribers[i]->up();
        if (!read)
            std::fprintf(stderr, "wstally-load: note: the server count has nothing from %s: %s\n",
                         subscribers[i]->endpoint().url().c_str(), subscribers[i]->whyNoCount().c_str());
    }
}

// --start-at: once every worker is set up, waits for the start time and starts them. The
// actual start (Unix microseconds), or the exit status when the run could not start then:
// the time had passed when the run was ready, a worker ended while setting up, or a signal
// came. Nothing is opened before the start.
struct StartOutcome {
    int status = exitPassed;
    std::int64_t actual = 0;
    std::int64_t ready = 0; // when every worker had reported: set up
};

std::string passedText(std::int64_t planned, std::int64_t now)
{
    return "--start-at " + wallTimeText(planned) + " had passed by " + secondsText(static_cast<double>(now - planned) / 1e6);
}

StartOutcome startAtPlannedTime(WorkerPool& pool, std::int64_t planned)
{
    const auto interrupted = [] {
        std::fprintf(stderr, "wstally-load: interrupted by %s before the start: nothing was opened\n",
                     firstStopSignal() == SIGTERM ? "SIGTERM" : "SIGINT");
        return StartOutcome{128 + (firstStopSignal() > 0 ? firstStopSignal() : SIGINT), 0};
    };
    // Each pass waits at most 20 ms for the workers' first reports.
    while (!pool.allReported()) {
        std::vector<pollfd> entries;
        pool.addPollEntries(entries);
        ::poll(entries.data(), entries.size(), 20);
        pool.readReports();
        if (stopSignalCount() > 0)
            return interrupted();
        if (pool.lostWorkers() > 0)
            return {complain("a worker process ended while setting up: nothing was opened", exitIncomplete), 0};
        if (const std::int64_t now = wallNowMicros(); !pool.allReported() && now >= planned)
            return {complain(passedText(planned, now) + " while the run was still setting up: nothing was opened (give a later time)",
                             exitIncomplete), 0};
    }
    const std::int64_t ready = wallNowMicros();
    if (ready > planned)
        return {complain(passedText(planned, ready) + " when the run was ready: nothing was opened (give a later time)",
                         exitIncomplete),
                0};
    const timespec at{static_cast<time_t>(planned / 1'000'000), static_cast<long>(planned % 1'000'000 * 1000)};
    // A signal wakes the sleep early; each pass sleeps the rest.
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR)
        if (stopSignalCount() > 0)
            return interrupted();
    pool.start();
    return {exitPassed, wallNowMicros(), ready};
}

} // namespace

int runLoad(const LoadOptions& requested)
{
    LoadOptions options = requested;
    std::optional<OutputFile> report, jsonLines;
    if (!options.reportPath.empty()) {
        auto file = OutputFile::create(options.reportPath, "report");
        if (!file)
            return complain(file.error(), exitUsage);
        report = std::move(*file);
    }
    if (!options.jsonLinesPath.empty()) {
        auto file = OutputFile::create(options.jsonLinesPath, "--json-lines file");
        if (!file)
            return complain(file.error(), exitUsage);
        jsonLines = std::move(*file);
    }
    for (Endpoint& target : options.targets) {
        auto resolved = resolveForSources(target, options.sources);
        if (!resolved)
            return complain(resolved.error(), exitIncomplete);
        target = *resolved;
        if (target.tls) {
            if (auto tls = TlsContext::create(options.tls); !tls)
                return complain(tls.error(), exitIncomplete);
        }
    }
    auto subscribers = countSubscribers(options);
    if (!subscribers)
        return complain(subscribers.error(), exitIncomplete);
    std::unique_ptr<MetricsServer> metrics;
    if (options.metricsAddress) {
        auto server = MetricsServer::listen(*options.metricsAddress);
        if (!server)
            return complain(server.error(), exitIncomplete);
        metrics = std::move(*server);
    }

    warnOfCrowdedSources(options);
    installStopSignals();
    raiseOpenFileLimit();
    const std::vector<LoadOptions> shares = planWorkers(options, hardOpenFileLimit());
    std::vector<std::vector<std::string>> workerArgs;
    for (const LoadOptions& share : shares)
        workerArgs.push_back(workerArguments(share));

    RunResult result;
    result.meta = metadataNow(options);
    result.settings = runSettingsDigest(options);
    result.segment = options.segment;
    result.wholeSchedule = options.wholeSchedule;
    result.plannedStart = options.startAt;
    for (std::size_t i = 0; i < options.targets.size(); ++i) {
        result.url += (i == 0 ? "" : " ") + options.targets[i].url();
        result.targets.push_back({options.targets[i].url(), options.spread[i], 0});
    }
    result.target = static_cast<std::uint64_t>(options.schedule.peakLevel());
    result.procs = shares.size();
    result.closeMode = options.closeMode;
    result.stages = options.schedule.stages;
    result.watched = options.watch || !options.watchUrls.empty();
    for (const auto& subscriber : *subscribers)
        result.countUrls.push_back(subscriber->endpoint().url());
    result.thresholds = thresholdsWithDefaults(options.thresholds);

    WorkerPool pool;
    if (auto spawned = pool.spawn(selfExecutable(), workerArgs, options.startAt.has_value()); !spawned)
        return complain(spawned.error(), exitIncomplete);
    auto timeZero = std::chrono::steady_clock::now();
    result.actualStart = wallNowMicros();
    if (options.startAt) {
        const StartOutcome started = startAtPlannedTime(pool, *options.startAt);
        if (started.status != exitPassed)
            return started.status;
        timeZero = std::chrono::steady_clock::now() - std::chrono::microseconds(started.actual - *options.startAt);
        result.actualStart = started.actual;
        result.readyAt = started.ready;
        result.clockSynchronised = clockSynchronised();
        if (result.clockSynchronised == false)
            std::fprintf(stderr, "wstally-load: warning: the clock does not say it is synchronised (adjtimex): the hosts "
                                 "of a run may start apart by as much as their clocks are\n");
    }
    result.runId = runIdOf(options, result.actualStart);
    const auto startUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    RunObservers observers;
    observers.metrics = metrics.get();
    observers.jsonLines = jsonLines ? &*jsonLines : nullptr;
    observers.subscribers = std::move(*subscribers);
    driveRun(options, pool, observers, result, timeZero);
    if (result.totals.lastConnectUs > 0)
        result.secondsToReach = static_cast<double>(result.totals.lastConnectUs - startUs) / 1e6;

    const Verdict verdict = judge(result);
    const std::string summary = options.json ? formatSummaryJson(result, verdict) : formatSummaryText(result, verdict);
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    noteCountsLeftOut(observers);
    int status = exitStatusOf(result, verdict);
    if (report) {
        if (auto problem = report->write(reportHtml(result, verdict)); !problem.empty())
            status = complain(problem, result.interrupted ? status : exitIncomplete);
    }
    if (!verdict.passed)
        complain(failureMessage(result, verdict), status);
    if (metrics) {
        // A further signal ends the wait at once.
        const int signalsSeen = stopSignalCount();
        metrics->serveOneMoreScrape(
            options.metricsLinger,
            [&] { return loadMetrics(result, result.totals, watchedCounts(observers.subscribers)); },
            [&] { return stopSignalCount() > signalsSeen; });
    }
    return status;
}

} // namespace wsload
