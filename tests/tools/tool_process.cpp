// fork + execv through the test support; output goes to mkostemp files, read back while the
// process runs or once it has ended.
#include "tool_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/server_process.hpp"

namespace tooltest {
namespace {

// Runs the load tool as a child process, with its output captured in two temporary files. start()
// returns an object that owns the process and both files; while it runs it can be signalled, its
// children listed or its output polled, and wait() collects the status and text. A pid_ of -1
// means there is no process left to act on. The destructor kills a child that was not waited for
// and removes the files.
std::string temporaryFile(int& fd)
{
    char pathTemplate[] = "/tmp/wstally-load-test-XXXXXX";
    fd = ::mkostemp(pathTemplate, O_CLOEXEC);
    return fd >= 0 ? std::string(pathTemplate) : std::string();
}

using testsupport::readWholeFile;

} // namespace

ToolProcess ToolProcess::start(const std::vector<std::string>& args)
{
    ToolProcess process;
    int outFd = -1, errFd = -1;
    process.outPath_ = temporaryFile(outFd);
    process.errPath_ = temporaryFile(errFd);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> argv{WSTALLY_LOAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = testsupport::spawnProcess(argv, {nullFd, outFd, errFd});
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
    process.pid_ = pid;
    return process;
}

// Emptying the source keeps its destructor from killing the process or deleting the files now
// owned here.
ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      outPath_(std::exchange(other.outPath_, {})),
      errPath_(std::exchange(other.errPath_, {}))
{
}

ToolProcess::~ToolProcess()
{
    if (pid_ > 0)
        testsupport::killAndReap(pid_);
    for (const auto& path : {outPath_, errPath_})
        if (!path.empty())
            ::unlink(path.c_str());
}

std::vector<pid_t> ToolProcess::children() const
{
    std::vector<pid_t> pids;
    if (pid_ <= 0)
        return pids;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    std::istringstream list(readWholeFile(task));
    for (pid_t child = 0; list >> child;)
        pids.push_back(child);
    return pids;
}

bool ToolProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reads the file from the start each time, so text that arrived in two writes is still
        // found. The deadline comes second, so even a zero timeout looks once.
        if (readWholeFile(outPath_).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void ToolProcess::sendSignal(int signal)
{
    if (pid_ > 0)
        ::kill(pid_, signal);
}

ToolRun ToolProcess::wait(std::chrono::milliseconds timeout)
{
    ToolRun run;
    if (pid_ <= 0)
        return run;
    if (auto status = testsupport::waitForExit(pid_, timeout)) {
        run.status = *status;
    } else {
        run.timedOut = true;
        run.status = testsupport::killAndReap(pid_);
    }
    // Once reaped, the number may be given to another process, which sendSignal or the destructor
    // must not hit.
    pid_ = -1;
    run.out = readWholeFile(outPath_);
    run.err = readWholeFile(errPath_);
    return run;
}

} // namespace tooltest
