// The parent's side of its worker processes: starts them, reads their report lines, asks
// them to close, and ends and reaps them by PID.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/worker_report.hpp"
#include "values/outcome.hpp"

namespace wsload {

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `binary` once per argument list as a worker (its workerEnvironment added to ours),
    // each in its own process group (so a terminal's Ctrl-C reaches only the parent),
    // standard input and output being pipes to us. With `waitForStart`, the workers set up,
    // report once and open nothing until start().
    Outcome<std::size_t> spawn(const std::string& binary, const std::vector<std::vector<std::string>>& argsPerWorker,
                               bool waitForStart = false);
    // Every worker has reported once (is set up); false while one has not, or has gone.
    bool allReported() const;
    // "start" to every worker that waits for it.
    void start();

    // One POLLIN entry per report pipe still open.
    void addPollEntries(std::vector<pollfd>& entries) const;
    // Reads whatever the workers have written, without waiting.
    void readReports();

    // The sum of every worker's latest report. A worker that ended without its final report
    // keeps the figures of its last one: never zeros in their place.
    WorkerReport combined() const;
    std::vector<FailureDetail> takeNewDetails();
    // Every handshake the workers have reported, by when it completed.
    const RateSlots& connects() const { return connects_; }
    // True once every worker has sent its final report or has gone without it.
    bool allAccounted() const;
    // Every worker has sent its final report.
    bool allFinal() const;
    // Connections that workers without a final report still had open or in flight at their
    // last report: they are in no bucket.
    std::uint64_t unaccounted() const;
    // Workers that ended (or were ended) without their final report.
    std::size_t lostWorkers() const;
    // What those had open or in flight at their last report: connections that the kernel
    // ended with them, no longer open, and in no bucket.
    std::uint64_t lostConnections() const;

    // Asks every worker that still listens for a report now; reportsSince(marks) tells when
    // each of them has sent one after reportMarks() returned `marks` (or is gone).
    void requestReports();
    std::vector<std::uint64_t> reportMarks() const;
    bool reportedSince(const std::vector<std::uint64_t>& marks) const;

    // "close" to every worker, then their standard input is closed. Each worker's quiet
    // time (see killQuiet) counts from now.
    void requestClose();
    void killAll();
    // Kills the workers that have not made progress (a report whose figures differ from the
    // one before) for `limit`: stopped or hung, not slow. A worker closing tens of thousands
    // on a crowded machine takes long but reports every 100 ms as its connections end.
    void killQuiet(std::chrono::steady_clock::duration limit);
    // Kills every worker without its final report, on the user's word (a second interrupt):
    // their connections stay unaccounted for, but they are no worker problem.
    void abandonAll();
    // Waits up to `timeout` for each worker to exit, then kills and reaps the rest.
    void reapAll(std::chrono::milliseconds timeout);
    // "worker 2 (pid 1234) was ended by signal 9 before its final report: its 8500 open
    // connections are unaccounted for", for each worker that did not end well, other than
    // those abandoned.
    std::vector<std::string> problems() const;

private:
    struct Worker {
        pid_t pid = -1;
        int reportFd = -1;
        int controlFd = -1;
        std::string partial;
        WorkerReport last;
        std::uint64_t reports = 0;
        bool reportedDone = false; // the final report came
        bool abandoned = false;    // killed by abandonAll() before it came
        std::chrono::steady_clock::time_point lastProgress{};
        std::optional<int> exitStatus;
    };
    void readFrom(Worker& worker);
    void handleLine(Worker& worker, std::string_view line);

    std::vector<Worker> workers_;
    std::vector<FailureDetail> newDetails_;
    RateSlots connects_;
};

} // namespace wsload
