// A load run's --watch through a load balancer (the TLS relay, round robin over two wstally
// instances): plain --watch reads the balancer's own /ws-count, which is one instance's
// count; --watch=URL over the instances' count URLs gives the fleet's, each URL once, and a
// URL left out of the sum is named.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "count_reader.hpp"
#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "tls_relay_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

constexpr int connections = 40;

struct FleetWatchCase {
    const char* name;
    std::vector<std::string> watch; // "{a}", "{b}": the instances' ws://127.0.0.1:PORT; "{closed}"
                                    // a port nobody listens on
    bool wholeFleet;                // the sum over both instances, else one instance's count
    const char* note;               // on standard error; "" for none
};

const FleetWatchCase fleetWatchCases[] = {
    {"plain watch reads the instance the balancer reaches", {"--watch"}, false, ""},
    {"count URLs in a comma list", {"--watch={a}/ws-count,{b}/ws-count"}, true, ""},
    {"count URLs one by one", {"--watch={a}", "--watch={b}/ws-count"}, true, ""},
    {"a count URL given twice", {"--watch={a}/ws-count,{b},{a}/ws-count"}, true, ""},
    {"a count URL that does not answer", {"--watch={a},{b},{closed}"}, true,
     "wstally-load: note: the server count has nothing from {closed}/ws-count: connect to 127.0.0.1:{closedPort}: "
     "Connection refused\n"},
};

void PrintTo(const FleetWatchCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string filledIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

class LoadWatchTest : public ::testing::TestWithParam<FleetWatchCase> {};

TEST_P(LoadWatchTest, CountUrlsGiveTheFleetsCountBehindABalancer)
{
    const FleetWatchCase& c = GetParam();
    ServerProcess a = ServerProcess::start();
    ServerProcess b = ServerProcess::start();
    ASSERT_TRUE(a.running() && b.running());
    tooltest::TlsRelay balancer({a.port(), b.port()}, "IP:127.0.0.1");
    const std::string closedPort = std::to_string(testsupport::pickFreePort());
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{a}", "ws://127.0.0.1:" + std::to_string(a.port())},
        {"{b}", "ws://127.0.0.1:" + std::to_string(b.port())},
        {"{closed}", "ws://127.0.0.1:" + closedPort},
        {"{closedPort}", closedPort}};
    std::vector<std::string> args = {"--connections", std::to_string(connections), "--procs", "1", "--hold", "2500ms",
                                     "--ca", balancer.certPath(), "--json"};
    for (const std::string& option : c.watch)
        args.push_back(filledIn(option, values));
    args.push_back(balancer.url());
    auto tool = tooltest::ToolProcess::start(args);

    // Each instance's own count once the whole load is open, at most 6 s.
    tooltest::CountReader readA(a.port()), readB(b.port());
    std::int64_t countA = -1, countB = -1;
    for (int second = 0; second < 6 && countA + countB != connections; ++second) {
        countA = readA.nextCount().value_or(-1);
        countB = readB.nextCount().value_or(-1);
    }
    EXPECT_EQ(countA + countB, connections);
    EXPECT_GT(countA, 0);
    EXPECT_GT(countB, 0);

    const auto run = tool.wait(20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(tooltest::jsonNumberAt(json, "opened"), connections) << run.out;
    const auto serverCount = tooltest::jsonNumberAt(json, "server_count");
    if (c.wholeFleet) {
        EXPECT_EQ(serverCount, connections) << run.out;
    } else {
        EXPECT_TRUE(serverCount == countA || serverCount == countB)
            << "server_count " << serverCount.value_or(-1) << ", instances " << countA << " and " << countB;
    }
    EXPECT_EQ(run.err, filledIn(c.note, values));
}

INSTANTIATE_TEST_SUITE_P(Balancer, LoadWatchTest, ::testing::ValuesIn(fleetWatchCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

} // namespace
