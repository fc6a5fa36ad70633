// Child processes for wire tests: fork/exec with stderr captured in a temp file, every wait
// a bounded poll, every kill by the PID we started.
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto pollPause = std::chrono::milliseconds(5);

// Reaps `pid` if it has ended; nullopt while it runs.
std::optional<int> reapIfExited(pid_t pid)
{
    int waitStatus = 0;
    // WNOHANG returns 0 while the child runs. Once a status has been returned the PID is free for
    // reuse, so callers must not signal or wait for it again.
    pid_t result = ::waitpid(pid, &waitStatus, WNOHANG);
    if (result == pid)
        return statusFrom(waitStatus);
    if (result < 0 && errno != EINTR)
        return -1; // not our child any more: treat as gone
    return std::nullopt;
}


// logPath can be set while pid is -1, when the fork failed after the log was created; whoever
// receives this must remove the file.
struct Spawned {
    pid_t pid = -1;
    std::string logPath;
};

Spawned spawnServer(const std::string& binary, const std::vector<std::string>& args,
                    std::optional<rlim_t> openFileLimit)
{
    Spawned spawned;
    // mkostemp writes the final name over the X's, so this has to be a writable array.
    char pathTemplate[] = "/tmp/wstally-test-XXXXXX";
    int logFd = ::mkostemp(pathTemplate, O_CLOEXEC);
    if (logFd < 0) {
        ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
        return spawned;
    }
    spawned.logPath = pathTemplate;
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child works on duplicates made by dup2, which do not inherit O_CLOEXEC, so the parent
    // can close its own descriptors right after.
    spawned.pid = spawnProcess(argv, {nullFd, nullFd, logFd}, openFileLimit);
    ::close(logFd);
    if (nullFd >= 0)
        ::close(nullFd);
    return spawned;
}

// True when a TCP connection to host:port succeeds; it is closed at once.
bool canConnect(std::uint16_t port, const std::string& host)
{
    return RawClient::tryConnect(port, host).has_value();
}

} // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, StandardStreams streams, std::optional<rlim_t> openFileLimit)
{
    // Everything the child needs is prepared here: after fork it only makes system calls.
    std::vector<std::string> argvText = argv;
    // These point into argvText, which must stay unchanged until the exec. Allocating after the
    // fork could deadlock if another thread held the allocator's lock at that moment.
    std::vector<char*> argvPointers;
    for (auto& arg : argvText)
        argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);
    const std::string execFailed = "exec of " + argv.front() + " failed\n";
    // Read before the child lowers its limit, so the fallback loop also reaches descriptors above
    // the new limit.
    const long maxFd = ::sysconf(_SC_OPEN_MAX);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (openFileLimit) {
            rlimit limit{*openFileLimit, *openFileLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::dup2(streams.in, STDIN_FILENO);
        ::dup2(streams.out, STDOUT_FILENO);
        ::dup2(streams.err, STDERR_FILENO);
        // The test's own sockets and listeners must not leak into the child.
        if (::close_range(3, ~0U, 0) != 0)
            for (long fd = 3; fd < maxFd; ++fd)
                ::close(static_cast<int>(fd));
        ::execv(argvPointers[0], argvPointers.data());
        // Reached when execv fails; the text ends up in the captured log. _exit skips exit
        // handlers and does not flush stdio buffers copied from the test process.
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, execFailed.data(), execFailed.size());
        ::_exit(127);
    }
    if (pid < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    return pid;
}

// The child is checked before the clock, so even a zero timeout looks once. A returned status
// means the child has been reaped.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto status = reapIfExited(pid))
            return status;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// `pid` must be a child not yet reaped, or the signal could hit a process that reused the number.
// A killed child normally gives 128 + 9 = 137; one that had already ended gives its own status.
int killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return statusFrom(waitStatus);
}

// A file that cannot be opened reads as an empty string.
std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// exit(3) gives 3; death by SIGSEGV, signal 11, gives 139.
int statusFrom(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

std::string serverBinary()
{
    // A variable that is set but empty counts as unset.
    if (const char* fromEnv = std::getenv("WSTALLY_BIN"); fromEnv != nullptr && *fromEnv != '\0')
        return fromEnv;
    return WSTALLY_FALLBACK_BIN;
}

// The port is free just at this moment, since nothing holds it after the close; startOnce()
// detects when it was lost. Returns 0 on failure.
std::uint16_t pickFreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // getsockname replaces the zero port in `address` with the one the kernel chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "pickFreePort: " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool waitAccepting(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& host)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (canConnect(port, host))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollPause);
    }
}

bool hasIPv6Loopback()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Creating the socket is not enough: a system can support IPv6 and still have no ::1 address,
    // which the bind shows.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

ExitResult runToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    // A status of -1 with timedOut false is what the caller gets when the server could not be
    // started.
    ExitResult result{-1, {}, false};
    Spawned spawned = spawnServer(serverBinary(), args, std::nullopt);
    if (spawned.pid <= 0) {
        if (!spawned.logPath.empty())
            ::unlink(spawned.logPath.c_str());
        return result;
    }
    if (auto status = waitForExit(spawned.pid, timeout)) {
        result.status = *status;
    } else {
        result.timedOut = true;
        result.status = killAndReap(spawned.pid);
    }
    // Read after the child has been reaped, so its last output is included.
    result.stderrText = readWholeFile(spawned.logPath);
    ::unlink(spawned.logPath.c_str());
    return result;
}

ServerProcess ServerProcess::start(Options options)
{
    // A port picked free may be taken by another process before the server binds it; such a
    // start is tried again on another port.
    for (int attempt = 1;; ++attempt) {
        bool portTaken = false;
        // Attempts 1 to 4 can report a taken port and go round again. The fifth passes null, so
        // the same exit fails the test, portTaken stays false and the loop ends.
        ServerProcess server = startOnce(options, attempt < 5 ? &portTaken : nullptr);
        if (!portTaken)
            return server;
    }
}

ServerProcess ServerProcess::startOnce(const Options& options, bool* portTaken)
{
    ServerProcess server;
    std::vector<std::string> args = options.args;
    if (options.addPort) {
        server.port_ = pickFreePort();
        args.push_back("-port");
        args.push_back(std::to_string(server.port_));
    }
    Spawned spawned =
        spawnServer(options.binary.empty() ? serverBinary() : options.binary, args, options.openFileLimit);
    // The object owns the process and its log from here on, so each early return below leaves
    // cleanup to the destructor.
    server.pid_ = spawned.pid;
    server.logPath_ = spawned.logPath;
    if (server.pid_ <= 0)
        return server;

    // One limit of 5 s covers both waits, for the log line and for the port.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Called after each unsuccessful check: true, after a short pause, means check again; false
    // means the start is over and `server` is returned stopped.
    auto stillStarting = [&](const char* waitingFor) {
        if (auto status = reapIfExited(server.pid_)) {
            // The child is already reaped, so the PID is dropped before the destructor could
            // signal it.
            server.pid_ = -1;
            server.exitStatus_ = status;
            // Another try helps just when the port was picked here; a port given in options.args
            // would be the same again.
            if (options.addPort && portTaken != nullptr &&
                server.log().find("bind: Address already in use") != std::string::npos) {
                *portTaken = true;
                return false;
            }
            ADD_FAILURE() << "server exited with status " << *status << " while waiting for "
                          << waitingFor << "; log:\n" << server.log();
            return false;
        }
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "server not ready after 5 s (waiting for " << waitingFor << "); log:\n"
                          << server.log();
            server.kill();
            return false;
        }
        std::this_thread::sleep_for(pollPause);
        return true;
    };
    while (server.log().find("Server started on") == std::string::npos)
        if (!stillStarting("its start-up line"))
            return server;
    // The server may listen on one address family alone, so either loopback address will do.
    if (options.addPort)
        while (!canConnect(server.port_, "127.0.0.1") && !canConnect(server.port_, "::1"))
            if (!stillStarting("its port to accept"))
                return server;
    return server;
}

ServerProcess::~ServerProcess()
{
    release();
}

// The source keeps no PID and no log path, so its destructor neither kills the server nor deletes
// the log.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      logPath_(std::exchange(other.logPath_, {})),
      exitStatus_(other.exitStatus_)
{
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept
{
    if (this != &other) {
        // The server held so far is killed and its log removed before its fields are overwritten.
        release();
        pid_ = std::exchange(other.pid_, -1);
        port_ = other.port_;
        logPath_ = std::exchange(other.logPath_, {});
        exitStatus_ = other.exitStatus_;
    }
    return *this;
}

void ServerProcess::release()
{
    // The process is stopped first, then its log is deleted; from then on log() returns an empty
    // string.
    kill();
    if (!logPath_.empty()) {
        ::unlink(logPath_.c_str());
        logPath_.clear();
    }
}

void ServerProcess::kill()
{
    // Once the server has ended this does nothing, so the recorded exit status is kept.
    if (pid_ > 0) {
        exitStatus_ = killAndReap(pid_);
        pid_ = -1;
    }
}

std::string ServerProcess::log() const
{
    return logPath_.empty() ? std::string() : readWholeFile(logPath_);
}

// Searches the whole log each time, so text written before the call counts. It does not watch the
// process: after an exit, missing text still takes the full timeout.
bool ServerProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (log().find(needle) != std::string::npos)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollPause);
    }
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout)
{
    if (pid_ > 0) {
        if (auto status = waitForExit(pid_, timeout)) {
            exitStatus_ = status;
            pid_ = -1;
        }
    }
    // An exit seen earlier, by kill() or a previous wait, is answered from exitStatus_. nullopt
    // means still running or never started.
    return pid_ > 0 ? std::nullopt : exitStatus_;
}

long ServerProcess::residentBytes() const
{
    if (pid_ <= 0)
        return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // For "VmRSS:   1234 kB" the six-character label is skipped, strtol stops at the unit, and
    // 1234 * 1024 gives 1263616 bytes. Without such a line the result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

int ServerProcess::openDescriptors() const
{
    if (pid_ <= 0)
        return 0;
    namespace fs = std::filesystem;
    std::error_code ec;
    int count = 0;
    // The error_code forms do not throw if the process ends during the listing; the count reached
    // so far is returned.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

} // namespace testsupport
