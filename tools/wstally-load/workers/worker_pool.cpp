// fork + execv with pipes; the child only makes system calls between the two.
#include "workers/worker_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "workers/worker_main.hpp"

// Runs worker processes over two pipes each: report lines come in on one, and the words start,
// report and close go out on the other. spawn() fills workers_, readReports() turns pipe data into
// each worker's latest report, and the query methods judge workers from that state alone. A worker
// is final once reportedDone is set, and lost if its reportFd is -1 without that. An exitStatus is
// set only by reapAll(), and the killing methods pass over workers that have one.
extern char** environ;

namespace wsload {
namespace {

// Folds both kinds of ending into one number as shells do: exit 3 gives 3, death by signal 9 gives
// 137. problems() relies on the 128 offset to tell them apart.
int statusFrom(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Leaves -1 behind, which the other methods test for, so a descriptor is not closed twice.
void closeIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// The kill comes first so that reaping with no waiting time finds workers already ending; no child
// outlives the pool as a zombie.
WorkerPool::~WorkerPool()
{
    killAll();
    reapAll(std::chrono::milliseconds(0));
}

// On failure the workers started by earlier rounds stay in workers_, and the destructor still
// kills and reaps them.
Outcome<std::size_t> WorkerPool::spawn(const std::string& binary,
                                       const std::vector<std::vector<std::string>>& argsPerWorker, bool waitForStart)
{
    for (const auto& args : argsPerWorker) {
        // The environment and argument arrays are built before fork, because the child should not
        // allocate memory. They hold pointers into marker and argvText, which therefore have to
        // live until execve.
        std::string marker = workerEnvironment({static_cast<std::int64_t>(workers_.size()),
                                                static_cast<std::int64_t>(argsPerWorker.size()), waitForStart});
        std::vector<char*> environment{marker.data()};
        // Leaves out a marker this process may have inherited, so the worker sees only its own.
        // The "=" keeps variables whose names merely begin the same way.
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (!std::string_view(*variable).starts_with(std::string(workerVariable) + "="))
                environment.push_back(*variable);
        environment.push_back(nullptr);
        std::vector<std::string> argvText{binary};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argvText)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int report[2], control[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return Failure{std::string("pipe: ") + std::strerror(errno)};
        if (::pipe2(control, O_CLOEXEC) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return Failure{std::string("pipe: ") + std::strerror(errno)};
        }
        // The child closes everything above standard error, including the parent's ends for
        // earlier workers; otherwise a later worker would hold an earlier one's control pipe open
        // and its end would not be seen. The parent likewise closes report[1], or reading would
        // never return 0 when the worker exits.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(control[0], STDIN_FILENO);
            ::dup2(report[1], STDOUT_FILENO);
            ::close_range(3, ~0U, 0);
            ::execve(argv[0], argv.data(), environment.data());
            const char message[] = "wstally-load: cannot start a worker process\n";
            [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(127);
        }
        ::close(report[1]);
        ::close(control[0]);
        if (pid < 0) {
            ::close(report[0]);
            ::close(control[1]);
            return Failure{std::string("fork: ") + std::strerror(errno)};
        }
        ::fcntl(report[0], F_SETFL, O_NONBLOCK);
        // A worker that stopped reading must never stop us: a full pipe drops the request
        // (and "close" still reaches it as the pipe's end).
        ::fcntl(control[1], F_SETFL, O_NONBLOCK);
        Worker worker;
        worker.pid = pid;
        worker.reportFd = report[0];
        worker.controlFd = control[1];
        workers_.push_back(std::move(worker));
    }
    return workers_.size();
}

void WorkerPool::addPollEntries(std::vector<pollfd>& entries) const
{
    for (const Worker& worker : workers_)
        if (worker.reportFd >= 0)
            entries.push_back({worker.reportFd, POLLIN, 0});
}

void WorkerPool::readReports()
{
    for (Worker& worker : workers_)
        if (worker.reportFd >= 0)
            readFrom(worker);
}

// Takes at most 64 chunks of 16 KiB, 1 MiB, per call, so one busy worker cannot keep the parent
// from the others. An empty pipe ends the call with an error, and a read of 0 means that no writer
// is left.
void WorkerPool::readFrom(Worker& worker)
{
    char chunk[16 * 1024];
    // Bounded: a worker writes a few lines a second; more than this waits for the next call.
    for (int round = 0; round < 64; ++round) {
        const ssize_t got = ::read(worker.reportFd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return;
        if (got == 0) {
            closeIfOpen(worker.reportFd);
            return;
        }
        // A line may be split between reads, so the piece after the last newline stays in partial
        // until the rest arrives.
        worker.partial.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (auto end = worker.partial.find('\n'); end != std::string::npos; end = worker.partial.find('\n', start)) {
            handleLine(worker, std::string_view(worker.partial).substr(start, end - start));
            start = end + 1;
        }
        worker.partial.erase(0, start);
    }
}

void WorkerPool::handleLine(Worker& worker, std::string_view line)
{
    if (auto report = decodeReport(line)) {
        // The comparison has to come before worker.last is replaced below, since was refers to it.
        // A report with unchanged figures still counts in reports, but does not renew
        // lastProgress.
        const WorkerReport& was = worker.last;
        if (report->phase != was.phase || report->held != was.held || report->inflight != was.inflight ||
            report->close.total() != was.close.total() || report->dropped != was.dropped ||
            report->connected != was.connected || report->failed() != was.failed())
            worker.lastProgress = std::chrono::steady_clock::now();
        // Added up here because only the latest report is kept, and the next one overwrites it.
        connects_.merge(report->newConnects);
        ++worker.reports;
        worker.reportedDone = report->phase == WorkerPhase::done;
        worker.last = std::move(*report);
    } else if (auto detail = decodeFailureDetail(line)) {
        newDetails_.push_back(*detail);
    }
}

WorkerReport WorkerPool::combined() const
{
    WorkerReport total;
    total.phase = WorkerPhase::done;
    for (const Worker& worker : workers_) {
        // A copy, so the phase can be changed for the sum while the stored report stays as
        // received.
        WorkerReport last = worker.last;
        if (worker.reportFd < 0 && !worker.reportedDone)
            last.phase = WorkerPhase::done; // gone: nothing more will come from it
        total.add(last);
    }
    return total;
}

std::vector<FailureDetail> WorkerPool::takeNewDetails()
{
    return std::exchange(newDetails_, {});
}

bool WorkerPool::allAccounted() const
{
    for (const Worker& worker : workers_)
        if (!worker.reportedDone && worker.reportFd >= 0)
            return false;
    return true;
}

bool WorkerPool::allFinal() const
{
    for (const Worker& worker : workers_)
        if (!worker.reportedDone)
            return false;
    return true;
}

// Includes workers still running, whereas lostConnections() counts only those whose report pipe
// has closed.
std::uint64_t WorkerPool::unaccounted() const
{
    std::uint64_t count = 0;
    for (const Worker& worker : workers_)
        if (!worker.reportedDone)
            count += worker.last.held + worker.last.inflight;
    return count;
}

std::size_t WorkerPool::lostWorkers() const
{
    std::size_t lost = 0;
    for (const Worker& worker : workers_)
        if (!worker.reportedDone && worker.reportFd < 0)
            ++lost;
    return lost;
}

// A worker that has gone keeps this false for good, so a caller waiting on it also needs another
// way out, such as lostWorkers().
bool WorkerPool::allReported() const
{
    return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.reports > 0 && w.reportFd >= 0; });
}

void WorkerPool::start()
{
    for (Worker& worker : workers_) {
        if (worker.controlFd >= 0) {
            [[maybe_unused]] auto written = ::write(worker.controlFd, "start\n", 6);
        }
    }
}

std::uint64_t WorkerPool::lostConnections() const
{
    std::uint64_t count = 0;
    for (const Worker& worker : workers_)
        if (!worker.reportedDone && worker.reportFd < 0)
            count += worker.last.held + worker.last.inflight;
    return count;
}

void WorkerPool::requestReports()
{
    for (Worker& worker : workers_) {
        if (worker.controlFd >= 0) {
            [[maybe_unused]] auto written = ::write(worker.controlFd, "report\n", 7);
        }
    }
}

std::vector<std::uint64_t> WorkerPool::reportMarks() const
{
    std::vector<std::uint64_t> marks;
    for (const Worker& worker : workers_)
        marks.push_back(worker.reports);
    return marks;
}

// A mark of 5 is met by a sixth report. Workers that are final or gone are not waited for.
bool WorkerPool::reportedSince(const std::vector<std::uint64_t>& marks) const
{
    for (std::size_t i = 0; i < workers_.size() && i < marks.size(); ++i) {
        const Worker& worker = workers_[i];
        if (worker.reports <= marks[i] && worker.reportFd >= 0 && !worker.reportedDone)
            return false;
    }
    return true;
}

// Closing the pipe also sets controlFd to -1, so later start and report requests skip the worker.
// The progress clock is reset even where the pipe was closed before.
void WorkerPool::requestClose()
{
    for (Worker& worker : workers_) {
        worker.lastProgress = std::chrono::steady_clock::now();
        if (worker.controlFd < 0)
            continue;
        [[maybe_unused]] auto written = ::write(worker.controlFd, "close\n", 6);
        closeIfOpen(worker.controlFd);
    }
}

// lastProgress starts at the clock's epoch, so call requestClose() first: a worker that has not
// reported would otherwise look quiet for a very long time.
void WorkerPool::killQuiet(std::chrono::steady_clock::duration limit)
{
    const auto now = std::chrono::steady_clock::now();
    for (Worker& worker : workers_)
        if (worker.pid > 0 && !worker.exitStatus && !worker.reportedDone && now - worker.lastProgress > limit)
            ::kill(worker.pid, SIGKILL);
}

void WorkerPool::killAll()
{
    // Until it is reaped, a child's PID cannot be given to another process; after that the number
    // may belong to a stranger, hence the exitStatus test.
    for (Worker& worker : workers_)
        if (worker.pid > 0 && !worker.exitStatus)
            ::kill(worker.pid, SIGKILL);
}

void WorkerPool::abandonAll()
{
    // Workers whose report pipe has already closed are not marked, so problems() still lists them.
    for (Worker& worker : workers_)
        if (worker.pid > 0 && !worker.exitStatus && !worker.reportedDone && worker.reportFd >= 0) {
            ::kill(worker.pid, SIGKILL);
            worker.abandoned = true;
        }
}

void WorkerPool::reapAll(std::chrono::milliseconds timeout)
{
    // One deadline serves all workers: with 500 ms and three hung workers the wait is about 500 ms
    // in total, not 1500.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (Worker& worker : workers_) {
        if (worker.pid <= 0 || worker.exitStatus)
            continue;
        int waitStatus = 0;
        // Polls until the deadline, then kills: bounded either way.
        for (;;) {
            const pid_t done = ::waitpid(worker.pid, &waitStatus, WNOHANG);
            if (done == worker.pid) {
                worker.exitStatus = statusFrom(waitStatus);
                break;
            }
            // There is no child left to wait for, so -1 stands for an unknown status.
            if (done < 0 && errno != EINTR) {
                worker.exitStatus = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(worker.pid, SIGKILL);
                while (::waitpid(worker.pid, &waitStatus, 0) < 0 && errno == EINTR) {
                }
                worker.exitStatus = statusFrom(waitStatus);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Unread reports are dropped with the pipe, so call readReports() beforehand; a worker
        // whose final report was not read counts as lost from here on.
        closeIfOpen(worker.reportFd);
        closeIfOpen(worker.controlFd);
    }
}

std::vector<std::string> WorkerPool::problems() const
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        const Worker& worker = workers_[i];
        // A worker with its final report that has not been reaped yet is taken as ended well.
        if ((worker.reportedDone && worker.exitStatus.value_or(0) == 0) || worker.abandoned)
            continue;
        std::string line = "worker " + std::to_string(i + 1) + " (pid " + std::to_string(worker.pid) + ")";
        if (!worker.exitStatus)
            line += " is still running";
        else if (*worker.exitStatus > 128)
            line += " was ended by signal " + std::to_string(*worker.exitStatus - 128);
        else
            line += " exited with status " + std::to_string(*worker.exitStatus);
        if (!worker.reportedDone) {
            const std::uint64_t open = worker.last.held + worker.last.inflight;
            line += " before its final report";
            if (open > 0)
                line += ": its " + std::to_string(open) + " open connections are unaccounted for";
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace wsload
