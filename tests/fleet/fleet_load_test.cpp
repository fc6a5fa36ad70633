// The fleet under wstally-load: 3,000 connections spread over HAProxy's ws:// and wss://
// frontends by one run with two targets, counted by `wstally-load watch --metrics` over the
// three instances and by Prometheus scraping it; one instance killed drops its share from
// the sum within two seconds, the others keep theirs, and `watch` shows it down.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fleet/fleet_process.hpp"
#include "fleet/http_get.hpp"
#include "fleet/prometheus_server.hpp"
#include "support/server_process.hpp"
#include "support/temporary.hpp"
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
    testsupport::TemporaryFile input("/tmp/wstally-exposition-"), output("/tmp/wstally-promtool-");
    const bool written = input.fd() >= 0 && output.fd() >= 0 &&
                         ::write(input.fd(), exposition.data(), exposition.size()) ==
                             static_cast<ssize_t>(exposition.size());
    std::optional<int> status;
    if (written) {
        ::lseek(input.fd(), 0, SEEK_SET);
        const pid_t pid =
            testsupport::spawnProcess({"/usr/bin/promtool", "check", "metrics"}, {input.fd(), output.fd(), output.fd()});
        status = pid > 0 ? testsupport::waitForExit(pid, std::chrono::seconds(10)) : std::nullopt;
    }
    const std::string said = testsupport::readWholeFile(output.path());
    if (status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "promtool: " << said;
}

TEST(FleetLoad, WatchAndPrometheusCountTheFleetAndSeeAKilledInstanceGo)
{
    auto fleet = FleetProcess::up(instances);
    ASSERT_TRUE(fleet);
    const std::vector<std::string>& urls = fleet->urls();
    const std::uint16_t metricsPort = testsupport::pickFreePort();
    std::vector<std::string> watchArgs{"watch", "--metrics", "127.0.0.1:" + std::to_string(metricsPort)};
    watchArgs.insert(watchArgs.end(), urls.begin() + 2, urls.end());
    auto watch = tooltest::ToolProcess::start(watchArgs);
    ASSERT_TRUE(testsupport::waitAccepting(metricsPort, 5s));

    auto prometheus = PrometheusServer::start({{"wstally", "127.0.0.1:" + std::to_string(metricsPort)}});
    ASSERT_TRUE(prometheus);

    // One run, two targets: the load balancer's ws:// and wss:// URLs, round robin; the
    // fleet's test certificate is trusted for wss://.
    auto load = tooltest::ToolProcess::start({"--connections", std::to_string(connections),
                                              "--hold", "60s", "--ca", fleet->certificateFile(), urls[0],
                                              urls[1]});
    EXPECT_EQ(prometheus->waitForValue("wstally_fleet_connections", connections, 20s), connections)
        << prometheus->log();
    EXPECT_EQ(prometheus->waitForValue("sum(wstally_connections)", connections, 5s), connections);
    EXPECT_EQ(prometheus->waitForValue("sum(wstally_up)", instances, 5s), instances);
    const HttpReply exposition = httpGet(metricsPort, "/metrics");
    ASSERT_EQ(exposition.status, 200);
    EXPECT_TRUE(passesPromtool(exposition.body));

    // watch prints once a second while Prometheus scrapes its live figures: let its own line
    // show the whole fleet before one instance goes.
    const std::string wholeFleet = " total=" + std::to_string(connections) + " up=3/3";
    EXPECT_TRUE(watch.waitForOutput(wholeFleet, 5s));

    const int victim = 1;
    std::vector<std::int64_t> shares;
    for (int i = 0; i < instances; ++i)
        shares.push_back(tooltest::CountReader(fleet->instancePort(i)).nextCount().value_or(-1));
    const std::int64_t share = shares[victim];
    ASSERT_GT(share, 0);
    const auto pid = fleet->recordedPid("wstally-" + std::to_string(fleet->instancePort(victim)));
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // The sum over the servers that are up, within two seconds of the kill (plus a scrape).
    EXPECT_EQ(prometheus->waitForValue("wstally_fleet_connections", static_cast<double>(connections - share), 3s),
              connections - share);
    EXPECT_EQ(prometheus->waitForValue("wstally_up{target=\"" + urls[2 + victim] + "\"}", 0, 3s), 0);
    for (int i = 0; i < instances; ++i) {
        if (i != victim) {
            EXPECT_EQ(tooltest::CountReader(fleet->instancePort(i)).nextCount().value_or(-1), shares[i])
                << "instance " << i << " lost connections with the other's death";
        }
    }

    // watch's own line: the fleet without the victim's share, the victim shown down.
    const std::string fleetWithoutVictim = " total=" + std::to_string(connections - share) + " up=2/3";
    EXPECT_TRUE(watch.waitForOutput(fleetWithoutVictim, 3s));
    watch.sendSignal(SIGINT);
    const tooltest::ToolRun watched = watch.wait(5s);
    const std::string victimDown = " " + urls[2 + victim] + "=down(";
    EXPECT_NE(watched.out.find(victimDown), std::string::npos) << watched.out;
    load.sendSignal(SIGINT);
    load.wait(10s);
}

} // namespace
} // namespace fleettest
