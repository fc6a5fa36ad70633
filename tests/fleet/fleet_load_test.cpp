// [load branch] The fleet under wstally-load: 3,000 connections spread over HAProxy's ws://
// and wss:// frontends by one run with two targets, counted by `wstally-load watch --metrics`
// over the three instances and by Prometheus scraping it; one instance killed drops its
// share from the sum within two seconds and `watch` shows it down.
//
// Built only with -DWSTALLY_FLEET_LOAD_TESTS=ON, once wstally-load has several targets,
// wss://, `watch --metrics` and --metrics on runs (branch `load`). fleet_test.cpp covers the
// same fleet meanwhile with clients of its own and Prometheus scraping HAProxy.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fleet/fleet_process.hpp"
#include "fleet/http_get.hpp"
#include "fleet/prometheus_server.hpp"
#include "support/server_process.hpp"
#include "tools/count_reader.hpp"
#include "tools/tool_process.hpp"

namespace fleettest {
namespace {

using namespace std::chrono_literals;

constexpr int instances = 3;
constexpr int connections = 3000;

// The exposition passes `promtool check metrics` (which reads it on standard input).
::testing::AssertionResult passesPromtool(const std::string& exposition)
{
    char pathTemplate[] = "/tmp/wstally-exposition-XXXXXX";
    const int fd = ::mkstemp(pathTemplate);
    const std::string path = pathTemplate;
    const bool written = fd >= 0 && ::write(fd, exposition.data(), exposition.size()) ==
                                        static_cast<ssize_t>(exposition.size());
    if (fd >= 0)
        ::close(fd);
    const auto run = tooltest::runTool({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < " + path});
    ::unlink(path.c_str());
    if (written && run.status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "promtool: " << run.out << run.err;
}

TEST(FleetLoad, WatchAndPrometheusCountTheFleetAndSeeAKilledInstanceGo)
{
    auto fleet = FleetProcess::up(instances);
    ASSERT_TRUE(fleet);
    const std::vector<std::string>& urls = fleet->urls();
    const std::uint16_t metricsPort = testsupport::pickFreePort();
    std::vector<std::string> watchArgs{WSTALLY_LOAD_BIN, "watch", "--metrics",
                                       "127.0.0.1:" + std::to_string(metricsPort)};
    watchArgs.insert(watchArgs.end(), urls.begin() + 2, urls.end());
    auto watch = tooltest::ToolProcess::start(watchArgs);
    ASSERT_TRUE(testsupport::waitAccepting(metricsPort, 5s));

    auto prometheus = PrometheusServer::start({{"wstally", "127.0.0.1:" + std::to_string(metricsPort)}});
    ASSERT_TRUE(prometheus);

    // One run, two targets: the load balancer's ws:// and wss:// URLs, round robin.
    // "--tls-ca": the load branch's option for trusting the fleet's test certificate.
    auto load = tooltest::ToolProcess::start({WSTALLY_LOAD_BIN, "--connections", std::to_string(connections),
                                              "--hold", "60s", "--tls-ca", fleet->certificateFile(), urls[0],
                                              urls[1]});
    EXPECT_EQ(prometheus->waitForValue("wstally_fleet_connections", connections, 20s), connections)
        << prometheus->log();
    EXPECT_EQ(prometheus->waitForValue("sum(wstally_connections)", connections, 5s), connections);
    EXPECT_EQ(prometheus->waitForValue("sum(wstally_up)", instances, 5s), instances);
    const HttpReply exposition = httpGet(metricsPort, "/metrics");
    ASSERT_EQ(exposition.status, 200);
    EXPECT_TRUE(passesPromtool(exposition.body));

    const int victim = 1;
    const std::int64_t share = tooltest::CountReader(fleet->instancePort(victim)).nextCount().value_or(-1);
    ASSERT_GT(share, 0);
    const auto pid = fleet->recordedPid("wstally-" + std::to_string(fleet->instancePort(victim)));
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // The sum over the servers that are up, within two seconds of the kill (plus a scrape).
    EXPECT_EQ(prometheus->waitForValue("wstally_fleet_connections", static_cast<double>(connections - share), 3s),
              connections - share);
    EXPECT_EQ(prometheus->waitForValue("wstally_up{target=\"" + urls[2 + victim] + "\"}", 0, 3s), 0);

    watch.sendSignal(SIGINT);
    const tooltest::ToolRun watched = watch.wait(5s);
    EXPECT_NE(watched.out.find(urls[2 + victim]), std::string::npos) << watched.out;
    EXPECT_NE(watched.out.find("down"), std::string::npos) << watched.out;
    load.sendSignal(SIGINT);
    load.wait(10s);
}

} // namespace
} // namespace fleettest
