// The parent's side of its worker processes: starts them, reads their report lines, asks
// them to close, and ends and reaps them by PID.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "outcome.hpp"
#include "worker_report.hpp"

namespace wsload {

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `binary` once per argument list, each in its own process group (so a terminal's
    // Ctrl-C reaches only the parent), standard input and output being pipes to us.
    Outcome<std::size_t> spawn(const std::string& binary, const std::vector<std::vector<std::string>>& argsPerWorker);

    // One POLLIN entry per report pipe still open.
    void addPollEntries(std::vector<pollfd>& entries) const;
    // Reads whatever the workers have written, without waiting.
    void readReports();

    // The sum of every worker's latest report; a worker that ended counts as done.
    WorkerReport combined() const;
    std::vector<FailureDetail> takeNewDetails();
    bool allEnded() const;

    // "close" to every worker, then their standard input is closed.
    void requestClose();
    void killAll();
    // Waits up to `timeout` for each worker to exit, then kills and reaps the rest.
    void reapAll(std::chrono::milliseconds timeout);
    // "worker 2 (pid 1234) exited with status 1", for workers that did not end well.
    std::vector<std::string> abnormalExits() const;

private:
    struct Worker {
        pid_t pid = -1;
        int reportFd = -1;
        int controlFd = -1;
        std::string partial;
        WorkerReport last;
        bool reportedDone = false;
        std::optional<int> exitStatus;
    };
    void readFrom(Worker& worker);
    void handleLine(Worker& worker, std::string_view line);

    std::vector<Worker> workers_;
    std::vector<FailureDetail> newDetails_;
};

} // namespace wsload
