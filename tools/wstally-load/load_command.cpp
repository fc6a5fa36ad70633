// Before any connection: the target resolved, TLS set up, the output files opened. After
// the run: the summary (text or JSON), the report, and the verdict as the exit status.
#include "load_command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "count_subscriber.hpp"
#include "html_report.hpp"
#include "open_file_limit.hpp"
#include "output_file.hpp"
#include "run_loop.hpp"
#include "run_summary.hpp"
#include "stop_signals.hpp"
#include "worker_plan.hpp"
#include "worker_pool.hpp"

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
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    meta.startedAt = text;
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

} // namespace

int runLoad(const LoadOptions& requested)
{
    LoadOptions options = requested;
    std::optional<OutputFile> report, jsonLines;
    if (!options.reportPath.empty()) {
        auto file = OutputFile::create(options.reportPath, "report");
        if (!file)
            return complain(file.error(), 2);
        report = std::move(*file);
    }
    if (!options.jsonLinesPath.empty()) {
        auto file = OutputFile::create(options.jsonLinesPath, "--json-lines file");
        if (!file)
            return complain(file.error(), 2);
        jsonLines = std::move(*file);
    }
    auto target = resolveEndpoint(options.target);
    if (!target)
        return complain(target.error(), 1);
    options.target = *target;
    for (const SocketAddress& source : options.sources)
        if (source.family() != options.target.address.family())
            return complain("source address " + addressText(source) + " is not of " + options.target.host +
                            "'s address family", 1);
    if (options.target.tls) {
        if (auto tls = TlsContext::create(options.tls); !tls)
            return complain(tls.error(), 1);
    }

    installStopSignals();
    raiseOpenFileLimit();
    const std::vector<LoadOptions> shares = planWorkers(options, hardOpenFileLimit());
    std::vector<std::vector<std::string>> workerArgs;
    for (const LoadOptions& share : shares)
        workerArgs.push_back(workerArguments(share));

    RunResult result;
    result.meta = metadataNow(options);
    result.url = options.target.url();
    result.target = static_cast<std::uint64_t>(options.schedule.peakLevel());
    result.procs = shares.size();
    result.closeMode = options.closeMode;
    result.stages = options.schedule.stages;
    result.watched = options.watch;
    result.thresholds = options.thresholds.empty() ? defaultThresholds() : options.thresholds;

    const auto startUs = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count();
    WorkerPool pool;
    if (auto spawned = pool.spawn(selfExecutable(), workerArgs); !spawned)
        return complain(spawned.error(), 1);
    std::unique_ptr<CountSubscriber> subscriber;
    if (options.watch) {
        Endpoint countEndpoint = options.target;
        countEndpoint.path = "/ws-count";
        subscriber = std::make_unique<CountSubscriber>(countEndpoint, options.timeout);
    }
    driveRun(options, pool, subscriber.get(), jsonLines ? &*jsonLines : nullptr, result);
    if (result.totals.lastConnectUs > 0)
        result.secondsToReach = static_cast<double>(result.totals.lastConnectUs - startUs) / 1e6;

    const Verdict verdict = judge(result);
    const std::string summary = options.json ? formatSummaryJson(result, verdict) : formatSummaryText(result, verdict);
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    int status = verdict.passed ? 0 : 1;
    if (report) {
        if (auto problem = report->write(reportHtml(result, verdict)); !problem.empty())
            status = complain(problem, 1);
    }
    if (!verdict.passed)
        complain(failureMessage(result, verdict), 1);
    return status;
}

} // namespace wsload
