// Runs the wstally-load binary as a child process, its standard output and error captured
// in temporary files, and ends it (by its PID) if it outlives the test's patience.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tooltest {

struct ToolRun {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
    bool timedOut = false;
};

class ToolProcess {
public:
    static ToolProcess start(const std::vector<std::string>& args);
    ~ToolProcess();
    ToolProcess(ToolProcess&& other) noexcept;
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    ToolProcess& operator=(ToolProcess&&) = delete;

    // Waits for the exit; after `timeout` kills it with SIGKILL and reports timedOut.
    ToolRun wait(std::chrono::milliseconds timeout);
    // Waits until the standard output written so far contains `text`; false after `timeout`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
    // Sends `signal` to the process, by its PID, while it runs.
    void sendSignal(int signal);
    pid_t pid() const { return pid_; }
    // The process's children (its worker processes), from /proc; empty once it has ended.
    std::vector<pid_t> children() const;

private:
    ToolProcess() = default;
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

inline ToolRun runTool(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    return ToolProcess::start(args).wait(timeout);
}

} // namespace tooltest
