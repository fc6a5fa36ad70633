// The configuration is written beside the storage in one temporary directory, removed with
// the object after the server is killed (by its PID).
#include "fleet/prometheus_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "fleet/http_get.hpp"
#include "support/server_process.hpp"
#include "support/temporary.hpp"

namespace fleettest {
namespace {

using Clock = std::chrono::steady_clock;
// Both the wait for readiness and the repeated queries go at this pace.
constexpr auto pollPause = std::chrono::milliseconds(100);

// The one sample's value in an instant query's JSON: ..."result":[{"metric":{...},"value":[<time>,"<value>"]}]...
std::optional<double> singleSampleValue(const std::string& json)
{
    // An empty result has no such key and a result with several series has it more than once; both
    // give nullopt, so an expression must come down to one series, for instance through sum().
    const std::string valueKey = "\"value\":[";
    const auto at = json.find(valueKey);
    if (json.find("\"status\":\"success\"") == std::string::npos || at == std::string::npos ||
        json.find(valueKey, at + 1) != std::string::npos)
        return std::nullopt;
    // In "value":[17.5,"3000"] the search skips the unquoted time and stops at the comma and quote
    // before 3000; the value runs from two characters later to the next quote.
    const auto open = json.find(",\"", at);
    const auto close = open == std::string::npos ? open : json.find('"', open + 2);
    if (close == std::string::npos)
        return std::nullopt;
    return std::strtod(json.substr(open + 2, close - open - 2).c_str(), nullptr);
}

} // namespace

// From here on `server` owns the directory and, once spawned, the process, so each early return
// cleans up through its destructor. Failing to become ready also fails the test.
std::optional<PrometheusServer> PrometheusServer::start(const std::vector<ScrapeTarget>& targets)
{
    auto directory = testsupport::temporaryDirectory("/tmp/wstally-prometheus-");
    if (!directory)
        return std::nullopt;
    PrometheusServer server;
    server.directory_ = *directory;
    server.port_ = testsupport::pickFreePort();
    {
        // The inner scope closes the stream, so the configuration is fully written before the
        // process that reads it is started.
        std::ofstream config(server.directory_ + "/prometheus.yml");
        config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n";
        for (const ScrapeTarget& target : targets)
            config << "  - job_name: " << target.job << "\n    metrics_path: " << target.metricsPath
                   << "\n    static_configs:\n      - targets: ['" << target.address << "']\n";
    }
    // Both descriptors are needed only for the spawn and are closed before its result is checked,
    // so a failed spawn leaves neither open.
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int logFd = ::open((server.directory_ + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    server.pid_ = testsupport::spawnProcess(
        {"/usr/bin/prometheus", "--config.file=" + server.directory_ + "/prometheus.yml",
         "--storage.tsdb.path=" + server.directory_ + "/data",
         "--web.listen-address=127.0.0.1:" + std::to_string(server.port_), "--log.level=warn"},
        {nullFd, logFd, logFd});
    ::close(nullFd);
    ::close(logFd);
    if (server.pid_ <= 0)
        return std::nullopt;

    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (httpGet(server.port_, "/-/ready").status != 200) {
        // This wait is also the pause between two readiness requests, and it notices an early exit
        // without waiting for the deadline.
        if (testsupport::waitForExit(server.pid_, pollPause)) {
            // The process has ended, so its PID must not reach the destructor's kill: the number
            // may be reused. The log is read before returning, because the destructor removes its
            // directory.
            server.pid_ = -1;
            ADD_FAILURE() << "prometheus exited while starting:\n" << server.log();
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "prometheus not ready after 15 s:\n" << server.log();
            return std::nullopt;
        }
    }
    return server;
}

// The source is left with PID -1 and an empty directory name, which its destructor takes as
// nothing to do. Otherwise returning the object from start() would kill the server just started.
PrometheusServer::PrometheusServer(PrometheusServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_), directory_(std::exchange(other.directory_, {}))
{
}

// The process goes first, since while alive it could still write into the directory being removed.
PrometheusServer::~PrometheusServer()
{
    if (pid_ > 0)
        testsupport::killAndReap(pid_);
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

// Expressions contain braces, quotes and equals signs, which have to be encoded to pass as one
// query parameter. A failed request has status 0 and gives nullopt.
std::optional<double> PrometheusServer::query(const std::string& expression) const
{
    const HttpReply reply = httpGet(port_, "/api/v1/query?query=" + percentEncode(expression));
    return reply.status == 200 ? singleSampleValue(reply.body) : std::nullopt;
}

// At least one query is made, even with a zero timeout. A failed query keeps the earlier value, so
// the result is nullopt only if none succeeded. The comparison is exact, which suits whole counts
// such as 3000.
std::optional<double> PrometheusServer::waitForValue(const std::string& expression, double expected,
                                                     std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::optional<double> last;
    for (;;) {
        if (auto value = query(expression))
            last = value;
        if ((last && *last == expected) || Clock::now() >= deadline)
            return last;
        std::this_thread::sleep_for(pollPause);
    }
}

std::string PrometheusServer::log() const
{
    return testsupport::readWholeFile(directory_ + "/prometheus.log");
}

} // namespace fleettest
