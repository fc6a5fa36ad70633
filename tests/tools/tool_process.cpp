// fork + execv; output goes to mkostemp files read back once the process has ended.
#include "tool_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/server_process.hpp"

namespace tooltest {
namespace {

std::string temporaryFile(int& fd)
{
    char pathTemplate[] = "/tmp/wstally-load-test-XXXXXX";
    fd = ::mkostemp(pathTemplate, O_CLOEXEC);
    return fd >= 0 ? std::string(pathTemplate) : std::string();
}

using testsupport::readWholeFile;
using testsupport::statusFrom;

} // namespace

ToolProcess ToolProcess::start(const std::vector<std::string>& args)
{
    ToolProcess process;
    int outFd = -1, errFd = -1;
    process.outPath_ = temporaryFile(outFd);
    process.errPath_ = temporaryFile(errFd);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> argvText{WSTALLY_LOAD_BIN};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(nullFd, STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        ADD_FAILURE() << "fork failed";
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
    process.pid_ = pid;
    return process;
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      outPath_(std::exchange(other.outPath_, {})),
      errPath_(std::exchange(other.errPath_, {}))
{
}

ToolProcess::~ToolProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int waitStatus = 0;
        while (::waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    }
    for (const auto& path : {outPath_, errPath_})
        if (!path.empty())
            ::unlink(path.c_str());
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int waitStatus = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &waitStatus, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timedOut = true;
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    run.status = statusFrom(waitStatus);
    run.out = readWholeFile(outPath_);
    run.err = readWholeFile(errPath_);
    return run;
}

} // namespace tooltest
