// Runs the server binary as a child process for tests: to completion with its exit status
// and standard error, or in the background until the test ends, its log readable at any time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Path of the server binary: env WSTALLY_BIN (set by CTest), else the build tree's.
std::string serverBinary();

// The whole of a file, e.g. a captured standard error.
std::string readWholeFile(const std::string& path);

// A waitpid status as an exit status: the code, or 128 + the signal for a killed process.
int statusFrom(int waitStatus);

// Descriptors that become a child's standard input, output and error.
struct StandardStreams {
    int in;
    int out;
    int err;
};

// Starts argv[0] (a path) with `streams` as its standard streams and every other descriptor
// closed, its open-file limit (soft and hard) set if given. The child only makes system
// calls between fork and exec. Returns the PID, or -1 with the test failed.
pid_t spawnProcess(const std::vector<std::string>& argv, StandardStreams streams,
                   std::optional<rlim_t> openFileLimit = std::nullopt);

// The exit status of child `pid` once it ends, polling until `timeout`; nullopt if it runs on.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout);

// SIGKILL to child `pid`, then its exit status.
int killAndReap(pid_t pid);

// A free TCP port on 127.0.0.1 (bind port 0, read it, close).
std::uint16_t pickFreePort();

// True once a TCP connection to host:port succeeds (the probe is closed at once); polls with
// short pauses until `timeout`. `host` is a literal address, "::1" or "127.0.0.1".
bool waitAccepting(std::uint16_t port, std::chrono::milliseconds timeout,
                   const std::string& host = "127.0.0.1");

// True when this machine can bind a socket to the IPv6 loopback.
bool hasIPv6Loopback();

struct ExitResult {
    int status;              // exit status, or 128 + signal number
    std::string stderrText;
    bool timedOut;
};

// Runs the server with `args` to completion (stdin /dev/null, stdout ignored, stderr
// captured), killing it (SIGKILL, by its PID) after `timeout`.
ExitResult runToExit(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// ServerProcess::Options; outside the class so that "= {}" can default it.
struct ServerOptions {
    std::vector<std::string> args{};
    std::string binary{};                 // another server binary than serverBinary()
    bool addPort = true;                  // appends "-port N" with a free port
    std::optional<rlim_t> openFileLimit{}; // RLIMIT_NOFILE, soft and hard, in the child
};

class ServerProcess {
public:
    using Options = ServerOptions;

    // Starts the server, waits (up to 5 s) for "Server started on" in its log and, when the
    // port is known (addPort), until it accepts a TCP connection on 127.0.0.1 or [::1].
    // Fails the test and returns a stopped object on timeout or early exit. A port taken
    // by another process before the server bound it is tried again with another.
    static ServerProcess start(Options options = {});

    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&& other) noexcept;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    std::string log() const;
    bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const;
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    long residentBytes() const;
    // Entries in /proc/<pid>/fd: the server's open descriptors.
    int openDescriptors() const;

    // SIGKILL and reap; the log stays readable.
    void kill();

private:
    // One try; with `portTaken`, a server that exits because its port was taken meanwhile
    // sets it instead of failing the test.
    static ServerProcess startOnce(const Options& options, bool* portTaken);
    void release();

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string logPath_;
    std::optional<int> exitStatus_;
};

} // namespace testsupport
