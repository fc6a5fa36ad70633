// Reports go out every 100 ms, at each phase change and when the parent asks (to set the
// run's open count beside a server's count message), as single write() calls of one
// line each, so lines from a worker never interleave. The last one has phase "done".
#include "workers/worker_main.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "engine/load_engine.hpp"
#include "workers/open_file_limit.hpp"
#include "workers/worker_plan.hpp"

namespace wsload {
namespace {

volatile sig_atomic_t terminationRequested = 0;

void onTerminate(int)
{
    terminationRequested = 1;
}

void writeLine(const std::string& line)
{
    std::string_view rest(line);
    // Bounded: each pass writes something or gives up.
    while (!rest.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // the parent is gone; standard input's end will close the run
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::uint64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

enum class Control { nothing, start, report, close, ended };

// What the parent said: "close", "start", "report" (a report now, not at the next 100 ms), or
// nothing yet; `ended` once standard input has reached its end or failed, which also asks to
// close.
Control readControl()
{
    char chunk[256];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0)
        return errno == EAGAIN || errno == EINTR ? Control::nothing : Control::ended;
    if (got == 0)
        return Control::ended;
    const std::string_view said(chunk, static_cast<std::size_t>(got));
    if (said.find("close") != std::string_view::npos)
        return Control::close;
    if (said.find("start") != std::string_view::npos)
        return Control::start;
    return said.find("report") != std::string_view::npos ? Control::report : Control::nothing;
}

// Until the parent says "start" (true), or anything that ends the run first (false).
bool awaitStart()
{
    // Each pass waits at most 100 ms, so that SIGTERM is seen.
    while (terminationRequested == 0) {
        pollfd control{STDIN_FILENO, POLLIN, 0};
        if (::poll(&control, 1, 100) <= 0)
            continue;
        switch (readControl()) {
        case Control::start:
            return true;
        case Control::close:
        case Control::ended:
            return false;
        case Control::nothing:
        case Control::report:
            break;
        }
    }
    return false;
}

} // namespace

std::string workerEnvironment(const WorkerSlot& slot)
{
    return std::string(workerVariable) + "=" + std::to_string(slot.index) + "/" + std::to_string(slot.count) +
           (slot.waitsForStart ? "/start" : "");
}

std::optional<WorkerSlot> workerSlot()
{
    const char* value = std::getenv(std::string(workerVariable).c_str());
    if (value == nullptr)
        return std::nullopt;
    std::string_view text(value);
    const bool waits = text.ends_with("/start");
    if (waits)
        text.remove_suffix(std::string_view("/start").size());
    const auto slash = text.find('/');
    auto index = parseWholeNumber(text.substr(0, slash));
    auto count = slash == std::string_view::npos ? std::nullopt : parseWholeNumber(text.substr(slash + 1));
    if (!index || !count || *count < 1 || *index >= *count)
        return std::nullopt;
    return WorkerSlot{*index, *count, waits};
}

int runWorker(const LoadOptions& options, const WorkerSlot& slot)
{
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);
    raiseOpenFileLimit();

    EngineSettings settings;
    for (const Endpoint& endpoint : options.targets) {
        auto target = resolveForSources(endpoint, options.sources);
        if (!target) {
            std::fprintf(stderr, "wstally-load worker: %s\n", target.error().c_str());
            return 1;
        }
        settings.targets.push_back(*target);
    }
    settings.targetCycle = workerTargetCycle(options.spread, slot.index, slot.count);
    settings.sources = options.sources;
    settings.schedule = options.schedule;
    settings.inflight = static_cast<std::uint32_t>(options.inflight);
    settings.timeout = options.timeout;
    settings.closeTimeout = options.closeTimeout;
    settings.request = options.request;
    if (std::any_of(settings.targets.begin(), settings.targets.end(), [](const Endpoint& e) { return e.tls; })) {
        auto tls = TlsContext::create(options.tls);
        if (!tls) {
            std::fprintf(stderr, "wstally-load worker: %s\n", tls.error().c_str());
            return 1;
        }
        settings.tls = *tls;
    }
    settings.pingInterval = options.pingInterval;
    settings.sendInterval = options.sendInterval;
    settings.messageSize = static_cast<std::uint32_t>(options.messageSize);
    settings.closeMode = options.closeMode;
    auto engine = LoadEngine::create(std::move(settings));
    if (!engine) {
        std::fprintf(stderr, "wstally-load worker: %s\n", engine.error().c_str());
        return 1;
    }
    LoadEngine& load = **engine;
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    if (slot.waitsForStart) {
        writeLine(encodeReport(load.report())); // set up: the parent may start the run
        if (!awaitStart())
            return 0;
        load.startClockNow();
    }
    load.watchControl(STDIN_FILENO);

    using Clock = std::chrono::steady_clock;
    constexpr auto reportEvery = std::chrono::milliseconds(100);
    auto nextReport = Clock::now();
    WorkerPhase reportedPhase = WorkerPhase::ramp;
    bool controlOpen = true;
    // Ends once the closing is over; the closing starts on request and has a deadline.
    for (;;) {
        const bool controlReadable = load.runOnce(std::chrono::milliseconds(100));
        const Control control = controlOpen && controlReadable ? readControl() : Control::nothing;
        if (control == Control::ended) {
            // A descriptor at its end stays readable: watching it on would wake every wait.
            load.unwatchControl(STDIN_FILENO);
            controlOpen = false;
        }
        if (control == Control::close || control == Control::ended || terminationRequested)
            load.beginClose();
        for (const FailureDetail& detail : load.takeNewDetails())
            writeLine(encodeFailureDetail(detail));
        const auto now = Clock::now();
        if (load.phase() != reportedPhase || now >= nextReport || control == Control::report) {
            WorkerReport report = load.report();
            report.rssBytes = residentBytes();
            report.newConnects = load.takeNewConnects();
            writeLine(encodeReport(report));
            reportedPhase = report.phase;
            nextReport = now + reportEvery;
        }
        if (load.finished() && reportedPhase == WorkerPhase::done)
            return 0;
    }
}

} // namespace wsload
