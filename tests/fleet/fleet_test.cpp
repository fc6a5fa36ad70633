// The fleet as deploy/fleet sets it up: three wstally instances behind HAProxy, WebSocket
// clients through its ws:// and wss:// frontends, the counts read from each instance's
// /ws-count, from HAProxy's statistics and from Prometheus scraping HAProxy, and one
// instance killed: its connections, and only those, end within two seconds, HAProxy's
// health check marks it down and sends new connections to the others. And `up` where another
// process holds one of the fleet's ports.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fleet/fleet_process.hpp"
#include "fleet/haproxy_stats.hpp"
#include "fleet/prometheus_server.hpp"
#include "fleet/tls_client.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/temporary.hpp"
#include "tools/count_reader.hpp"

namespace fleettest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawClient;

constexpr int instances = 3;
constexpr int wsClients = 1500;
constexpr int wssClients = 1500;
constexpr int clientsInAll = wsClients + wssClients;
constexpr auto checkDeadline = 4s; // a check a second, then every 250 ms: three failures mark a server down
const std::string acceptValue = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="; // for upgradeRequest's key

std::string serverName(const FleetProcess& fleet, int index)
{
    return "wstally-" + std::to_string(fleet.instancePort(index));
}

// "HTTP/1.1 101 ..." with the accept value of upgradeRequest's key, header names in any case.
::testing::AssertionResult isUpgrade(const std::string& head)
{
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string expectedAccept = acceptValue;
    std::transform(expectedAccept.begin(), expectedAccept.end(), expectedAccept.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (head.starts_with("HTTP/1.1 101 ") && lower.find("\r\nsec-websocket-accept: " + expectedAccept + "\r\n") !=
                                                 std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not the upgrade: " << head;
}

// Upgraded /ws clients through the load balancer, held open, and their descriptors.
struct HeldClients {
    std::vector<RawClient> plain;
    std::vector<TlsClient> secure;
    std::vector<int> fds;
};

// Opens `ws` clients on the ws:// frontend and `wss` on the wss:// one, each upgraded.
::testing::AssertionResult openClients(const FleetProcess& fleet, int ws, int wss, HeldClients& held)
{
    for (int i = 0; i < ws; ++i) {
        RawClient client = RawClient::connect(fleet.port());
        client.send(testsupport::upgradeRequest("/ws"));
        if (auto upgraded = isUpgrade(client.readHttpResponse().head); !upgraded)
            return upgraded << " (ws:// client " << i << ")";
        held.fds.push_back(client.fd());
        held.plain.push_back(std::move(client));
    }
    const TlsTrust trust(fleet.certificateFile());
    for (int i = 0; i < wss; ++i) {
        std::string error;
        auto client = TlsClient::connect(trust, fleet.tlsPort(), error);
        if (!client)
            return ::testing::AssertionFailure() << "wss:// client " << i << ": " << error;
        if (!client->send(testsupport::upgradeRequest("/ws")))
            return ::testing::AssertionFailure() << "wss:// client " << i << ": cannot send";
        if (auto upgraded = isUpgrade(client->readHead()); !upgraded)
            return upgraded << " (wss:// client " << i << ")";
        held.fds.push_back(client->fd());
        held.secure.push_back(std::move(*client));
    }
    return ::testing::AssertionSuccess();
}

// Polls HAProxy's statistics until every server of `expected` (name -> status prefix, check
// status) matches; the last servers read otherwise.
std::vector<BackendServer> waitForServers(const FleetProcess& fleet,
                                          const std::map<std::string, std::pair<std::string, std::string>>& expected,
                                          std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::vector<BackendServer> servers;
    for (;;) {
        servers = readBackendServers(fleet.statsPort()).value_or(std::vector<BackendServer>{});
        const bool allMatch =
            servers.size() == expected.size() && std::all_of(servers.begin(), servers.end(), [&](const auto& server) {
                const auto it = expected.find(server.name);
                return it != expected.end() && server.status.starts_with(it->second.first) &&
                       server.checkStatus == it->second.second;
            });
        if (allMatch || Clock::now() >= deadline)
            return servers;
        std::this_thread::sleep_for(50ms);
    }
}

std::string describe(const std::vector<BackendServer>& servers)
{
    std::string text;
    for (const auto& server : servers)
        text += server.name + " " + server.status + " " + server.checkStatus + " " + server.checkCode + " scur " +
                std::to_string(server.currentSessions) + "; ";
    return text;
}

// How many of `fds` the peer has closed (end of stream, reset or error).
int closedCount(const std::vector<int>& fds)
{
    std::vector<pollfd> entries;
    for (int fd : fds)
        entries.push_back({fd, POLLRDHUP, 0});
    ::poll(entries.data(), entries.size(), 0);
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const pollfd& entry) {
        return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }));
}

// The count each instance announces to a new /ws-count subscriber, once it is `expectedSum`
// in all (within 3 s); the last counts read otherwise.
std::vector<std::int64_t> instanceCounts(const FleetProcess& fleet, const std::vector<int>& indexes,
                                         std::int64_t expectedSum)
{
    const auto deadline = Clock::now() + 3s;
    std::vector<std::int64_t> counts;
    for (;;) {
        counts.clear();
        for (int index : indexes) {
            tooltest::CountReader reader(fleet.instancePort(index));
            counts.push_back(reader.nextCount().value_or(-1));
        }
        if (std::accumulate(counts.begin(), counts.end(), std::int64_t{0}) == expectedSum || Clock::now() >= deadline)
            return counts;
        std::this_thread::sleep_for(100ms);
    }
}

TEST(Fleet, UpPrintsTheUrlsAndDownStopsEveryProcessItRecorded)
{
    auto fleet = FleetProcess::up(instances);
    ASSERT_TRUE(fleet);
    std::vector<std::string> expected{"ws://127.0.0.1:" + std::to_string(fleet->port()) + "/ws",
                                      "wss://127.0.0.1:" + std::to_string(fleet->tlsPort()) + "/ws"};
    for (int index = 0; index < instances; ++index)
        expected.push_back("ws://127.0.0.1:" + std::to_string(fleet->instancePort(index)) + "/ws-count");
    EXPECT_EQ(fleet->urls(), expected);

    const std::vector<pid_t> pids = fleet->recordedPids();
    ASSERT_EQ(pids.size(), static_cast<std::size_t>(instances + 1)) << fleet->logs();
    EXPECT_TRUE(fleet->recordedPid("haproxy"));
    for (pid_t pid : pids)
        EXPECT_TRUE(processAlive(pid)) << "PID " << pid;

    // A second `up` on the same state directory is refused and leaves the fleet alone.
    const ScriptRun again = runFleetScript({"up", "1", "--state", fleet->stateDirectory()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already up"), std::string::npos) << again.err;
    for (pid_t pid : pids)
        EXPECT_TRUE(processAlive(pid)) << "PID " << pid;

    const std::string state = fleet->stateDirectory();
    EXPECT_EQ(fleet->down(), 0);
    for (pid_t pid : pids)
        EXPECT_FALSE(processAlive(pid)) << "PID " << pid << " still runs after down";
    EXPECT_FALSE(std::filesystem::exists(state)) << "down left " << state;
}

// Where another process already listens on one of its ports, `up` must not report a fleet
// that fronts, or is, someone else's server: it fails with one line naming the port, and
// stops what it started. The server here takes a second to reach its bind, as on a loaded
// machine, while the other listener accepts: a check by connecting cannot tell them apart.
TEST(Fleet, UpFailsOnAPortThatAnotherProcessListensOn)
{
    enum class Held { instancePorts, wsPort, statsPort };
    struct Case {
        const char* name;
        Held held;
        HeldPort::Address address;
    };
    const Case cases[] = {
        {"both instances' ports, on 127.0.0.1", Held::instancePorts, HeldPort::Address::loopback},
        {"the ws:// port, on [::]", Held::wsPort, HeldPort::Address::anyDualStack},
        {"the statistics port, on 127.0.0.1", Held::statsPort, HeldPort::Address::loopback},
    };
    constexpr int twoInstances = 2;
    const auto directory = testsupport::temporaryDirectory("/tmp/wstally-fleet-test-");
    ASSERT_TRUE(directory);
    const std::string slowServer = *directory + "/wstally";
    // One process throughout, so that the fleet's SIGTERM stops it at any moment.
    std::ofstream(slowServer) << "#!/usr/bin/python3\nimport os, sys, time\ntime.sleep(1)\nos.execv(\""
                              << testsupport::serverBinary() << "\", sys.argv)\n";
    std::filesystem::permissions(slowServer, std::filesystem::perms::owner_all);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FleetPorts ports = chooseFleetPorts(twoInstances);
        std::vector<std::uint16_t> held;
        switch (c.held) {
        case Held::instancePorts:
            held = {static_cast<std::uint16_t>(ports.port + 1), static_cast<std::uint16_t>(ports.port + 2)};
            break;
        case Held::wsPort:
            held = {ports.port};
            break;
        case Held::statsPort:
            held = {ports.statsPort};
            break;
        }
        std::vector<HeldPort> holders;
        for (std::uint16_t port : held) {
            holders.emplace_back(port, c.address);
            ASSERT_GE(holders.back().fd(), 0);
        }
        const std::string state = *directory + "/state";

        const ScriptRun run = runUp(twoInstances, ports, state, slowServer);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.out, "");
        const std::string line = "fleet: port " + std::to_string(held.front()) + " is held by another process";
        EXPECT_TRUE(run.err.starts_with(line) && std::count(run.err.begin(), run.err.end(), '\n') == 1) << run.err;
        EXPECT_EQ(liveChildren(), std::vector<pid_t>{}) << "processes of the failed up still run";

        runFleetScript({"down", "--state", state}); // stops what a wrongly successful `up` left
        liveChildren();
        std::error_code ignored;
        std::filesystem::remove_all(state, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove_all(*directory, ignored);
}

// Idle WebSockets live on "timeout tunnel", not on the HTTP phase's timeouts: with those cut to
// one second, a silent connection that never sent a request is dropped within about a second,
// while upgraded ones that stay silent for three times as long are kept, on both frontends.
TEST(Fleet, IdleWebSocketsOutliveTheHttpTimeouts)
{
    ::setenv("WSTALLY_LB_HTTP_TIMEOUT", "1s", 1);
    auto fleet = FleetProcess::up(1);
    ::unsetenv("WSTALLY_LB_HTTP_TIMEOUT");
    ASSERT_TRUE(fleet);

    HeldClients held;
    ASSERT_TRUE(openClients(*fleet, 5, 5, held));

    RawClient silent = RawClient::connect(fleet->port());
    const auto silentFrom = Clock::now();
    EXPECT_TRUE(silent.waitClosed(3s)) << "the HTTP timeout is not in force";
    EXPECT_LT(Clock::now() - silentFrom, 2500ms);

    // Three seconds of silence on the upgraded ones, watched for any end.
    const auto quietUntil = Clock::now() + 3s;
    while (Clock::now() < quietUntil && closedCount(held.fds) == 0)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closedCount(held.fds), 0) << "idle WebSockets were cut";
}

TEST(Fleet, ConnectionsThroughBothFrontendsAreCountedAndAKilledInstanceTakesOnlyItsOwn)
{
    auto fleet = FleetProcess::up(instances);
    ASSERT_TRUE(fleet);
    std::map<std::string, std::pair<std::string, std::string>> allUp;
    for (int index = 0; index < instances; ++index)
        allUp[serverName(*fleet, index)] = {"UP", "L7OK"};
    // The health check asks for "/" and gets the page: L7OK, HTTP 200.
    const auto checked = waitForServers(*fleet, allUp, checkDeadline);
    ASSERT_EQ(checked.size(), static_cast<std::size_t>(instances)) << describe(checked) << fleet->logs();
    for (const auto& server : checked)
        EXPECT_EQ(server.checkCode, "200") << describe(checked);

    // Prometheus scrapes HAProxy's own exporter from the start, so it has seen the fleet
    // empty before the clients come. Its first scrape comes up to about 5 s after it is
    // ready (target discovery passes its first targets on after a 5 s throttle).
    auto prometheus = PrometheusServer::start({{"haproxy", "127.0.0.1:" + std::to_string(fleet->statsPort())}});
    ASSERT_TRUE(prometheus);
    const std::string lbSessions = "sum(haproxy_server_current_sessions{proxy=\"wstally\"})";
    EXPECT_EQ(prometheus->waitForValue(lbSessions, 0, 15s), 0) << prometheus->log();

    HeldClients held;
    ASSERT_TRUE(openClients(*fleet, wsClients, wssClients, held));

    // Each instance counts its share; round robin gives each about a third.
    const std::vector<int> all{0, 1, 2};
    const std::vector<std::int64_t> counts = instanceCounts(*fleet, all, clientsInAll);
    ASSERT_EQ(std::accumulate(counts.begin(), counts.end(), std::int64_t{0}), clientsInAll)
        << counts[0] << " + " << counts[1] << " + " << counts[2];
    for (int index : all) {
        EXPECT_GT(counts[index], clientsInAll / 4) << "instance " << index << " of " << counts[0] << ", " << counts[1]
                                                   << ", " << counts[2];
    }
    EXPECT_EQ(prometheus->waitForValue(lbSessions, clientsInAll, 5s), clientsInAll);
    // fleet_load_test.cpp counts the same fleet with wstally-load watch --metrics.

    // Kill the middle instance, by the PID the fleet recorded.
    const int victim = 1;
    const auto victimPid = fleet->recordedPid(serverName(*fleet, victim));
    ASSERT_TRUE(victimPid);
    const auto killedAt = Clock::now();
    ASSERT_EQ(::kill(*victimPid, SIGKILL), 0);

    // Exactly its clients lose their connections, within two seconds.
    while (closedCount(held.fds) < counts[victim] && Clock::now() - killedAt < 2s)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closedCount(held.fds), counts[victim]) << "closed within "
                                                << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       Clock::now() - killedAt)
                                                       .count()
                                                << " ms";

    // HAProxy's check finds it gone and marks it down; the others stay up.
    auto oneDown = allUp;
    oneDown[serverName(*fleet, victim)] = {"DOWN", "L4CON"};
    const auto afterKill = waitForServers(*fleet, oneDown, checkDeadline);
    EXPECT_EQ(afterKill.size(), static_cast<std::size_t>(instances)) << describe(afterKill);
    for (const auto& server : afterKill)
        EXPECT_TRUE(server.status.starts_with(oneDown[server.name].first)) << describe(afterKill);

    // The survivors keep every connection they had.
    const std::vector<int> survivors{0, 2};
    const std::int64_t kept = counts[0] + counts[2];
    const std::vector<std::int64_t> keptCounts = instanceCounts(*fleet, survivors, kept);
    EXPECT_EQ(keptCounts, (std::vector<std::int64_t>{counts[0], counts[2]}));
    EXPECT_EQ(prometheus->waitForValue(lbSessions, static_cast<double>(kept), 5s), kept);

    // New connections go to the survivors only, every one of them upgraded.
    constexpr int latecomers = 30;
    HeldClients late;
    EXPECT_TRUE(openClients(*fleet, latecomers, 0, late)) << "after the kill";
    const auto finalCounts = instanceCounts(*fleet, survivors, kept + latecomers);
    EXPECT_EQ(finalCounts[0] + finalCounts[1], kept + latecomers);
    EXPECT_EQ(closedCount(held.fds), counts[victim]) << "connections on the survivors ended";
}

} // namespace
} // namespace fleettest
