// Reports go out every 250 ms and at each phase change, as single write() calls of one
// line each, so lines from a worker never interleave.
#include "worker_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "load_engine.hpp"
#include "open_file_limit.hpp"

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

// True when the parent asks to close: "close" arrived, or standard input ended or failed.
bool controlAsksToClose()
{
    char chunk[256];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0)
        return errno != EAGAIN && errno != EINTR;
    return got == 0 || std::string_view(chunk, static_cast<std::size_t>(got)).find("close") != std::string_view::npos;
}

} // namespace

int runWorker(const LoadOptions& options)
{
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);
    raiseOpenFileLimit();

    EngineSettings settings;
    settings.target = options.target;
    settings.sources = options.sources;
    settings.connections = static_cast<std::uint32_t>(options.connections);
    settings.rate = options.rate;
    settings.inflight = static_cast<std::uint32_t>(options.inflight);
    settings.timeout = options.timeout;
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
    load.watchControl(STDIN_FILENO);

    using Clock = std::chrono::steady_clock;
    constexpr auto reportEvery = std::chrono::milliseconds(250);
    auto nextReport = Clock::now();
    WorkerPhase reportedPhase = WorkerPhase::ramp;
    // Ends once the closing is over; the closing starts on request and has a deadline.
    for (;;) {
        const bool controlReadable = load.runOnce(std::chrono::milliseconds(100));
        if ((controlReadable && controlAsksToClose()) || terminationRequested)
            load.beginClose();
        for (const FailureDetail& detail : load.takeNewDetails())
            writeLine(encodeFailureDetail(detail));
        const auto now = Clock::now();
        if (load.phase() != reportedPhase || now >= nextReport) {
            WorkerReport report = load.report();
            report.rssBytes = residentBytes();
            writeLine(encodeReport(report));
            reportedPhase = report.phase;
            nextReport = now + reportEvery;
        }
        if (load.finished() && reportedPhase == WorkerPhase::done)
            return 0;
    }
}

} // namespace wsload
