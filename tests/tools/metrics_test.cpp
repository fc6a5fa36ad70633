// Prometheus exposition: watch --metrics and a load run's --metrics, checked with Debian's
// promtool and scraped by a real Prometheus (on loopback, every second) whose HTTP API must
// give the fleet's count as sum(wstally_connections), drop a killed server's share, and
// find a run's histogram bucket by the bound a query names (le="0.1"); a run's page outlives
// the run until one more scrape has read its final figures.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "count_reader.hpp"
#include "summary_json.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::ServerProcess;

// GET `target` from 127.0.0.1:port; the response, or status 0 when nothing listens.
RawClient::HttpResponse httpGet(std::uint16_t port, const std::string& target)
{
    auto client = RawClient::tryConnect(port);
    // Not being able to connect is an ordinary result here, since callers also poll ports that are
    // not listening yet.
    if (!client)
        return {};
    client->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client->readHttpResponse(false, 5s);
}

// promtool's verdict on an exposition: its exit status and what it said.
std::pair<int, std::string> promtoolCheck(const std::string& exposition)
{
    // The process ID keeps test processes running side by side apart. Calls within one process
    // reuse the same names, so they must not overlap.
    const std::string input = "/tmp/wstally-metrics-" + std::to_string(::getpid()) + ".txt";
    const std::string output = input + ".out";
    // The stream closes with this statement, so promtool finds the whole page when it reads the
    // file from its start.
    std::ofstream(input) << exposition;
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Standard output and standard error share one file, so the returned text has promtool's
    // complaints whichever stream they go to.
    const pid_t pid = testsupport::spawnProcess({"/usr/bin/promtool", "check", "metrics"}, {in, out, out});
    ::close(in);
    ::close(out);
    const auto status = testsupport::waitForExit(pid, 20s);
    // Read only after the wait, when promtool has finished writing.
    const std::string said = testsupport::readWholeFile(output);
    std::remove(input.c_str());
    std::remove(output.c_str());
    return {status.value_or(testsupport::killAndReap(pid)), said};
}

// Debian's prometheus on a free loopback port, scraping `target` every second, its data in
// a temporary directory; stopped by its PID.
class Prometheus {
public:
    // Starts the process but does not wait until it answers; waitForValue covers the startup by
    // polling. The directory name combines the process ID and a port number, so several instances
    // do not share data.
    explicit Prometheus(const std::string& target)
        : dir_("/tmp/wstally-prometheus-" + std::to_string(::getpid()) + "-" + std::to_string(testsupport::pickFreePort())),
          port_(testsupport::pickFreePort())
    {
        // The data directory and the configuration have to be in place before the process is
        // spawned, as its arguments point to both.
        std::filesystem::create_directories(dir_ + "/data");
        std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                   "scrape_configs:\n  - job_name: wstally\n    static_configs:\n"
                                                   "      - targets: ['" << target << "']\n";
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Output goes to a file that log() can read back for a failure message.
        const int log = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = testsupport::spawnProcess({"/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                                          "--storage.tsdb.path=" + dir_ + "/data",
                                          "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                                         {devNull, log, log});
        ::close(devNull);
        ::close(log);
    }
    ~Prometheus()
    {
        // The process is killed and reaped before its directory is removed, so it cannot write
        // there during the removal. The log goes with the directory and can be read only while
        // this object exists.
        if (pid_ > 0)
            testsupport::killAndReap(pid_);
        std::filesystem::remove_all(dir_);
    }
    // A copy would kill the same process and remove the same directory a second time.
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    // The value of an instant query that gives one sample, polled until it equals `wanted`
    // or `timeout` passes; the last value seen (nullopt for none).
    std::optional<double> waitForValue(const std::string& encodedQuery, double wanted, std::chrono::milliseconds timeout)
    {
        // The deadline is checked between requests only. A request begun just before it can still
        // take up to the 5 s that httpGet allows for reading.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::optional<double> last;
        // Polls every 200 ms until the deadline.
        while (std::chrono::steady_clock::now() < deadline) {
            // The query goes into the URL as it is, so callers must percent-encode characters such
            // as braces and quotes themselves.
            const auto response = httpGet(port_, "/api/v1/query?query=" + encodedQuery);
            if (response.status == 200) {
                boost::system::error_code error;
                const auto json = boost::json::parse(response.body, error);
                const auto* result = error ? nullptr : tooltest::jsonAt(json, "data.result");
                // Before the first scrape the result is an empty array. Such an answer, or one
                // with several samples, is passed over and leaves the last value as it was.
                if (result != nullptr && result->is_array() && result->as_array().size() == 1) {
                    const auto& value = result->as_array()[0].as_object().at("value").as_array();
                    // A sample is a pair of timestamp and value, and Prometheus writes the value
                    // as a string, hence the conversion.
                    last = std::stod(std::string(value[1].as_string()));
                    // Exact comparison of doubles works because the tests wait for small whole
                    // numbers.
                    if (*last == wanted)
                        return last;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        // On a timeout this is the latest value seen, so the caller's failed expectation shows how
        // far it got.
        return last;
    }
    std::string log() const { return testsupport::readWholeFile(dir_ + "/log"); }

private:
    std::string dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

TEST(WatchMetricsTest, PrometheusSumsTheFleetAndLosesAKilledServersShare)
{
    ServerProcess first = ServerProcess::start();
    ServerProcess second = ServerProcess::start();
    ASSERT_TRUE(first.running() && second.running());
    // The sockets are kept in variables that live to the end of the test, so the counts stay at 3
    // and 2, and the fleet's at 5.
    auto held = tooltest::openWebSockets(first.port(), 3);
    auto moreHeld = tooltest::openWebSockets(second.port(), 2);
    const std::string secondUrl = "ws://127.0.0.1:" + std::to_string(second.port()) + "/ws-count";
    const std::uint16_t metricsPort = testsupport::pickFreePort();
    const std::string metricsAddress = "127.0.0.1:" + std::to_string(metricsPort);
    // One target is a bare server URL and the other a full count URL, so both forms are accepted
    // side by side.
    tooltest::ToolProcess watch = tooltest::ToolProcess::start(
        {"watch", "--metrics", metricsAddress, "ws://127.0.0.1:" + std::to_string(first.port()), secondUrl});
    ASSERT_TRUE(testsupport::waitAccepting(metricsPort, 5s));
    std::this_thread::sleep_for(300ms); // both subscriptions have their first count

    const auto page = httpGet(metricsPort, "/metrics");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The sample lines end in a newline, so a value of 2 cannot match 20. The HELP entry is only a
    // prefix and leaves its wording free.
    const std::vector<std::string> expected = {"# HELP wstally_connections ", "# TYPE wstally_connections gauge\n",
                                               "# TYPE wstally_up gauge\n", "# TYPE wstally_fleet_connections gauge\n",
                                               "wstally_connections{target=\"" + secondUrl + "\"} 2\n",
                                               "wstally_up{target=\"" + secondUrl + "\"} 1\n", "wstally_fleet_connections 5\n"};
    for (const std::string& line : expected)
        EXPECT_NE(page.body.find(line), std::string::npos) << line << " in\n" << page.body;
    const auto [status, said] = promtoolCheck(page.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(httpGet(metricsPort, "/other").status, 404);

    // Created only after the page is being served. The first query gets 30 s because it also has
    // to cover the startup and the first scrape.
    Prometheus prometheus(metricsAddress);
    EXPECT_EQ(prometheus.waitForValue("sum(wstally_connections)", 5, 30s), 5) << prometheus.log();
    EXPECT_EQ(prometheus.waitForValue("wstally_fleet_connections", 5, 5s), 5);
    // From here the second server's 2 connections must leave the sum, 5 - 2 = 3, instead of
    // staying at their last value.
    second.kill();
    EXPECT_EQ(prometheus.waitForValue("sum(wstally_connections)", 3, 15s), 3);
    // The encoded part is {target="..."}. The killed server must still be reported, with 0, and
    // not vanish from the page.
    EXPECT_EQ(prometheus.waitForValue("wstally_up%7Btarget%3D%22" + secondUrl + "%22%7D", 0, 5s), 0);
    EXPECT_EQ(prometheus.waitForValue("wstally_fleet_connections", 3, 5s), 3);
    // SIGTERM is a normal way to end watch, so status 0 is expected.
    watch.sendSignal(SIGTERM);
    EXPECT_EQ(watch.wait(5s).status, 0);
}

TEST(LoadMetricsTest, ARunServesItsFiguresWhileItRuns)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    const std::string countUrl = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws-count";
    const std::uint16_t metricsPort = testsupport::pickFreePort();
    const std::string metricsAddress = "127.0.0.1:" + std::to_string(metricsPort);
    Prometheus prometheus(metricsAddress); // started first: it takes about 5 s to scrape a new target
    // The hold has to outlast the polling of the page, up to 5 s, and the Prometheus query, up to
    // 20 s. If the run ended earlier, the figures would change and SIGINT would no longer
    // interrupt it.
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(
        {"--connections", "50", "--hold", "30s", "--metrics", metricsAddress, "--watch", url});
    ASSERT_TRUE(testsupport::waitAccepting(metricsPort, 5s));
    std::string body;
    // Until all 50 are open and the server has counted them (once a second), at most 5 s.
    const std::string counted = "wstally_load_server_connections{target=\"" + countUrl + "\"} 50\n";
    // Stops at the server count because that comes last: it needs the connections open and then a
    // fresh count. The last page stays in body for the checks below.
    for (int attempt = 0; attempt < 50 && body.find(counted) == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(100ms);
        body = httpGet(metricsPort, "/metrics").body;
    }
    // Kinds and totals that are still 0 must be on the page too, so a query finds the series
    // before the first failure.
    const std::vector<std::string> expected = {"wstally_load_open{target=\"" + url + "\"} 50\n",
                                               "wstally_load_opened_total{target=\"" + url + "\"} 50\n",
                                               "wstally_load_failed_total{target=\"" + url + "\",kind=\"refused\"} 0\n",
                                               "# TYPE wstally_load_handshake_seconds histogram\n",
                                               "wstally_load_handshake_seconds_bucket{le=\"+Inf\"} 50\n",
                                               "wstally_load_handshake_seconds_count 50\n",
                                               "wstally_load_dropped_total{target=\"" + url + "\"} 0\n", counted};
    for (const std::string& line : expected)
        EXPECT_NE(body.find(line), std::string::npos) << line << " in\n" << body;
    const auto [status, said] = promtoolCheck(body);
    EXPECT_EQ(status, 0) << said << body;
    // The bucket an SLO query names, by the bound as written in the query.
    EXPECT_EQ(prometheus.waitForValue("count(wstally_load_handshake_seconds_bucket%7Ble%3D%220.1%22%7D)", 1, 20s), 1)
        << prometheus.log();
    tool.sendSignal(SIGINT);
    EXPECT_EQ(tool.wait(15s).status, 130); // interrupted: its own status
}

TEST(LoadMetricsTest, FailuresAreCountedPerTargetAndKindOverTheWorkers)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    // Nobody listens on this port, so each connection dealt to it is refused.
    const std::string closedUrl = "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws";
    const std::uint16_t metricsPort = testsupport::pickFreePort();
    // Weights 2,1 deal the connections 0,1,0,0,1,0...: both workers have a share of each
    // target, so each target's figures are the parent's sums: 20 opened, 10 refused.
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(
        {"--connections", "30", "--spread", "2,1", "--procs", "2", "--hold", "300ms", "--json", "--threshold",
         "failures<=10", "--threshold", "connections>=60%", "--metrics", "127.0.0.1:" + std::to_string(metricsPort),
         "--metrics-linger", "20s", url, closedUrl});
    // The verdict is part of the summary, so once it is out the run is over and the page holds the
    // final figures, kept up by the linger.
    ASSERT_TRUE(tool.waitForOutput("\"verdict\"", 10s));
    const auto page = httpGet(metricsPort, "/metrics");
    ASSERT_EQ(page.status, 200);
    const auto failed = [](const std::string& target, const std::string& kind, int count) {
        return "wstally_load_failed_total{target=\"" + target + "\",kind=\"" + kind + "\"} " + std::to_string(count) +
               "\n";
    };
    for (const std::string& line : {failed(closedUrl, "refused", 10), failed(closedUrl, "timeout", 0),
                                    failed(url, "refused", 0), failed(url, "other", 0),
                                    "wstally_load_opened_total{target=\"" + url + "\"} 20\n",
                                    "wstally_load_opened_total{target=\"" + closedUrl + "\"} 0\n"})
        EXPECT_NE(page.body.find(line), std::string::npos) << line << " in\n" << page.body;
    const auto [status, said] = promtoolCheck(page.body);
    EXPECT_EQ(status, 0) << said << page.body;

    // The GET above was the scrape the linger was waiting for. Ending within 10 s, well short of
    // the 20 s linger, shows that it was enough.
    const auto run = tool.wait(10s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    // The summary's per-target totals are the kinds added up.
    const auto json = tooltest::parseJson(run.out);
    const auto* targets = tooltest::jsonAt(json, "targets");
    // The targets are in command line order: index 0 is the listening server, index 1 the closed
    // port.
    ASSERT_TRUE(targets != nullptr && targets->is_array() && targets->as_array().size() == 2) << run.out;
    EXPECT_EQ(tooltest::jsonNumberAt(targets->as_array()[0], "failed"), 0) << run.out;
    EXPECT_EQ(tooltest::jsonNumberAt(targets->as_array()[1], "failed"), 10) << run.out;
}

struct LingerCase {
    const char* name;
    const char* linger;        // --metrics-linger
    bool scrape;               // scrape once the summary is out
    int signal;                // or send this; 0 for neither
    // Bounds on the time from seeing the summary to the exit.
    std::chrono::milliseconds earliest, latest; // the exit, after the summary
};

// In the first and last case the linger of 20s is far above the latest exit of 3 s, so only the
// scrape or the signal can explain the exit. The middle case must wait: its earliest of 1 s is
// below the 1500 ms linger because the test's clock starts a little after the tool's.
const LingerCase lingerCases[] = {
    {"one more scrape ends it", "20s", true, 0, 0ms, 3s},
    {"unscraped it ends after the linger", "1500ms", false, 0, 1s, 4s},
    {"a signal ends it", "20s", false, SIGTERM, 0ms, 3s},
};

TEST(LoadMetricsTest, TheFinalFiguresAreServedAfterTheSummaryUntilScraped)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    for (const LingerCase& c : lingerCases) {
        SCOPED_TRACE(c.name);
        // A new port for each case, so none can reach the page of the run before it.
        const std::uint16_t metricsPort = testsupport::pickFreePort();
        tooltest::ToolProcess tool = tooltest::ToolProcess::start(
            {"--connections", "30", "--hold", "300ms", "--metrics", "127.0.0.1:" + std::to_string(metricsPort),
             "--metrics-linger", c.linger, url});
        ASSERT_TRUE(tool.waitForOutput("  verdict      passed\n", 10s));
        // Taken when the test has seen the verdict line, which is slightly after the tool wrote
        // it. Measured times therefore come out a little short.
        const auto summaryOut = std::chrono::steady_clock::now();
        if (c.scrape) {
            const auto page = httpGet(metricsPort, "/metrics");
            ASSERT_EQ(page.status, 200) << "nothing served after the summary";
            // Every connection closed: none open, each counted as opened and as closed.
            for (const std::string& line : {"wstally_load_open{target=\"" + url + "\"} 0\n",
                                            "wstally_load_opened_total{target=\"" + url + "\"} 30\n",
                                            "wstally_load_closed_total{target=\"" + url + "\"} 30\n",
                                            std::string("wstally_load_handshake_seconds_count 30\n")})
                EXPECT_NE(page.body.find(line), std::string::npos) << line << " in\n" << page.body;
        }
        if (c.signal != 0)
            tool.sendSignal(c.signal);
        // The wait is shorter than the 20s linger, so a tool that ignored the scrape or the signal
        // would time out here.
        const auto run = tool.wait(10s);
        const auto after = std::chrono::steady_clock::now() - summaryOut;
        ASSERT_FALSE(run.timedOut);
        // A signal during the linger does not change the status: the run had already passed. An
        // interrupt during the run itself gives 130, as in the test of the running figures.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_GE(after, c.earliest);
        EXPECT_LE(after, c.latest);
    }
}

} // namespace
