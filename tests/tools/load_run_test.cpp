// Load runs against a real server: the target is held (the server's own /ws-count agrees,
// and the summary tells its count of the hold), everything is closed afterwards, and the
// --json summary and --report page are consistent.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "count_reader.hpp"
#include "fixture_server.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using tooltest::CountReader;
using tooltest::ToolProcess;

// The number after "key": in a flat-keyed JSON text; NaN when absent.
double jsonNumber(const std::string& json, const std::string& key)
{
    // The key must match whole, since the quotes are part of the pattern: "closed" does not match
    // "ramp_down_closed". Nesting is ignored and the first match in the text wins. A null or a
    // quoted value does not match, so it counts as absent.
    std::smatch match;
    // NaN equals nothing and makes every ordered comparison false, so a missing key fails the
    // EXPECT_EQ, EXPECT_GT, EXPECT_GE and EXPECT_LE checks below without a separate presence
    // check.
    if (!std::regex_search(json, match, std::regex("\"" + key + "\":(-?[0-9.]+)")))
        return std::nan("");
    return std::strtod(match[1].str().c_str(), nullptr);
}

std::string url(const ServerProcess& server, const std::string& path = "/ws")
{
    return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
}

// One hold run. The connections and options go onto the tool's command line; procs and
// expectTraffic are only compared with the summary.
struct HoldCase {
    const char* name;
    int connections;
    std::vector<std::string> options;
    // Not passed to the tool: it must agree with any --procs in options, and is 1 where the
    // options name none.
    int procs;
    bool expectTraffic;
};

// Holds last at least 2 s because the server's count comes once a second, so one falls within the
// hold. In the last case a 200 ms interval leaves room for about ten pings per connection, well
// above the one per connection that the test asks for.
const HoldCase holdCases[] = {
    {"two processes over two sources, graceful close", 2000,
     {"--procs", "2", "--source", "127.0.0.2,127.0.0.3", "--hold", "3s"}, 2, false},
    {"one process over a source range, reset close", 2000,
     {"--procs", "1", "--source", "127.0.0.4-127.0.0.5", "--hold", "2s", "--close", "abort"}, 1, false},
    {"pings and messages while holding", 200,
     {"--hold", "2s", "--ping-interval", "200ms", "--send-interval", "200ms", "--message-size", "300"}, 1, true},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's bytes.
void PrintTo(const HoldCase& c, std::ostream* out)
{
    *out << c.name;
}

class HoldTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldTest, ServerCountsTheTargetWhileHeldAndZeroAfterwards)
{
    const HoldCase& c = GetParam();
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    CountReader counts(server.port());

    // A copy, because the cases are const and shared; the URL goes last, after all options.
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--connections", std::to_string(c.connections), "--json", url(server)});
    ToolProcess tool = ToolProcess::start(args);
    // The tool runs in the background, so this has to come before tool.wait: once the run has
    // ended, its connections are closed and the target can no longer be seen on the server.
    EXPECT_EQ(counts.waitFor(c.connections, 10s), c.connections) << "server count while held";
    const auto run = tool.wait(20s);
    EXPECT_EQ(counts.waitFor(0, 5s), 0) << "server count after the close";

    // Checked before the rest, as the status and output of a run that timed out say nothing about
    // a finished one.
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string& json = run.out;
    EXPECT_TRUE(json.starts_with("{") && json.ends_with("}\n")) << json;
    EXPECT_EQ(jsonNumber(json, "target"), c.connections) << json;
    EXPECT_EQ(jsonNumber(json, "connections"), c.connections) << json;
    EXPECT_EQ(jsonNumber(json, "opened"), c.connections) << json;
    EXPECT_EQ(jsonNumber(json, "failed"), 0) << json;
    EXPECT_EQ(jsonNumber(json, "dropped"), 0) << json;
    EXPECT_EQ(jsonNumber(json, "procs"), c.procs) << json;
    EXPECT_EQ(jsonNumber(json, "closed"), c.connections) << json;
    EXPECT_NE(json.find("\"reached\":true"), std::string::npos) << json;
    const double p50 = jsonNumber(json, "p50"), p90 = jsonNumber(json, "p90");
    const double p99 = jsonNumber(json, "p99"), max = jsonNumber(json, "max");
    // With p50 above zero, the chain p50 <= p90 <= p99 <= max puts every percentile above zero
    // too.
    EXPECT_GT(p50, 0) << json;
    EXPECT_LE(p50, p90) << json;
    EXPECT_LE(p90, p99) << json;
    EXPECT_LE(p99, max) << json;
    EXPECT_GT(jsonNumber(json, "time_to_reach_s"), 0) << json;
    EXPECT_GT(jsonNumber(json, "setup_rate"), 0) << json;
    // The totals are over all connections, so 200 connections need at least 200 pings, pongs and
    // messages, an average of one each.
    if (c.expectTraffic) {
        EXPECT_GE(jsonNumber(json, "pings_sent"), c.connections) << json;
        EXPECT_GE(jsonNumber(json, "pongs"), c.connections) << json;
        EXPECT_GE(jsonNumber(json, "messages_sent"), c.connections) << json;
    }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique,
// hence caseName instead of the free text with its spaces and commas.
INSTANTIATE_TEST_SUITE_P(Runs, HoldTest, ::testing::ValuesIn(holdCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

TEST(SignalTest, HoldsUntilSignalledThenClosesAll)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    CountReader counts(server.port());
    ToolProcess tool = ToolProcess::start({"--connections", "300", "--json", url(server)});
    // An ASSERT, since the signal is meant to arrive with all 300 open; the closed count below
    // relies on it.
    ASSERT_EQ(counts.waitFor(300, 10s), 300);
    // Without --hold it keeps holding: the server's next announcement, a second on, agrees.
    EXPECT_EQ(counts.nextCount(), 300);
    tool.sendSignal(SIGTERM);
    const auto run = tool.wait(10s);
    EXPECT_EQ(counts.waitFor(0, 5s), 0);
    ASSERT_FALSE(run.timedOut);
    // The shell's convention for a process ended by a signal: 128 + 15 = 143 for SIGTERM, although
    // the tool still closes its connections and prints its summary first.
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_NE(run.out.find("\"interrupted\":true"), std::string::npos) << run.out;
    EXPECT_EQ(jsonNumber(run.out, "closed"), 300) << run.out;
}

struct ServerCountCase {
    const char* name;
    bool countingServer; // a wstally among the targets, besides a fixture that never echoes
    bool json;
    const char* expected; // in the summary
};

// Both counting rows expect 50, not 100: the 100 connections are split equally over two targets,
// and only one of them reports a count.
const ServerCountCase serverCountCases[] = {
    {"the count of the hold", true, true, "\"server_count\":50,"},
    {"the count of the hold in text", true, false, "  server count 50 at "},
    {"no count read", false, true, "\"server_count\":null,"},
    {"no count read in text", false, false, "  server count unknown: no count came before the closing\n"},
};

void PrintTo(const ServerCountCase& c, std::ostream* out)
{
    *out << c.name;
}

class ServerCountTest : public ::testing::TestWithParam<ServerCountCase> {};

// The fixture's closes go unanswered for 1.5 s: the server's count of 0 (once a second)
// comes during the closing, and must not stand for the count of the hold.
TEST_P(ServerCountTest, TheSummaryTellsTheCountOfTheHoldNotOfTheClosing)
{
    const ServerCountCase& c = GetParam();
    // Declared outside the branch so that a started server lives until the run is over; in the
    // cases without a count it stays empty.
    ServerProcess server;
    tooltest::FixtureServer silent(tooltest::neverEchoing());
    std::vector<std::string> args = {"--hold", "1500ms", "--close-timeout", "1500ms", "--watch", silent.url()};
    if (c.countingServer) {
        server = ServerProcess::start();
        ASSERT_TRUE(server.running());
        args.push_back(url(server));
    }
    // The silent fixture gets 50 connections either way: half of 100 beside the counting server,
    // or all 50 alone.
    args.insert(args.end(), {"--connections", c.countingServer ? "100" : "50"});
    if (c.json)
        args.push_back("--json");
    const auto run = tooltest::runTool(args);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Watch, ServerCountTest, ::testing::ValuesIn(serverCountCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

TEST(ReportTest, WritesOneSelfContainedPageWithCharts)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    // The process id keeps test processes running at the same time from writing to the same page.
    const std::string path = "/tmp/wstally-load-report-" + std::to_string(::getpid()) + ".html";
    const auto run = tooltest::runTool(
        {"--connections", "100", "--hold", "1200ms", "--watch", "--report", path, url(server)});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("100 of 100 open at once"), std::string::npos) << run.out;

    std::ifstream file(path);
    std::stringstream page;
    page << file.rdbuf();
    // The page is already in memory, so the file can go before the first check and no failure
    // leaves it behind.
    std::remove(path.c_str());
    const std::string html = page.str();
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html.substr(0, 100);
    EXPECT_NE(html.find("</html>"), std::string::npos);
    // Open with the server's count (--watch), set-up rate, failures and drops, latency.
    std::size_t charts = 0;
    // Searching on from at + 1 steps past the tag just found; starting at the same position would
    // find it again forever.
    for (auto at = html.find("<figure class=\"chart\""); at != std::string::npos; at = html.find("<figure", at + 1))
        ++charts;
    EXPECT_EQ(charts, 4u);
    // A title between > and < must be the element's whole text, while ">Set-up rate" and
    // ">Failures and drops" may be followed by more.
    for (const char* title : {">Connections open, and the server's count<", "data-series=\"server_count\"",
                              ">Set-up rate", ">Failures and drops", ">Handshake latency<"})
        EXPECT_NE(html.find(title), std::string::npos) << title;
    // These are searched for in the whole page, visible text included, so even an inline script or
    // a link within the page fails the test.
    for (const char* external : {"<script", "<link", "src=", "href=", "url("})
        EXPECT_EQ(html.find(external), std::string::npos) << external;
}

} // namespace
