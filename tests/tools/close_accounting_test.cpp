// How held connections end, counted exactly: each one in one bucket (closed with an echo,
// without one, reset, given up), the buckets adding up to the connections opened, also when
// the server answers slowly, never, or is stopped, and when a worker vanishes or stops.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "count_reader.hpp"
#include "fixture_server.hpp"
#include "report_summary.hpp"
#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "support/temporary.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::FixtureBehaviour;
using tooltest::FixtureServer;
using tooltest::jsonNumberAt;
using tooltest::ToolProcess;

// Runs the load tool as a child process against a server the test controls, then compares the
// close counts in the tool's JSON summary with what that server or signal must cause. The faults
// come from three sides: a fixture server with scripted close behaviour, a real server frozen by a
// signal, and a worker of the tool killed or frozen. In the signal tests the order matters:
// connections are first seen open at the server, then the fault is set, then the tool closes. The
// tests share one check that the buckets sum to the connections opened. The count is even so that
// "half" is a whole number.
constexpr int connections = 40;

// Decides by the parity of the connection's index: even ones are answered without delay, odd ones
// get no delay value at all, which stands for no answer. Over 40 consecutive indices that is 20 of
// each.
std::optional<std::chrono::milliseconds> oddNever(std::size_t connection)
{
    return connection % 2 == 1 ? std::nullopt : std::optional(0ms);
}

// The 900 ms must stay well above the 300 ms close timeout of the row using it; otherwise the late
// echoes would arrive in time and count as echo instead of gave_up.
std::optional<std::chrono::milliseconds> oddSlow(std::size_t connection)
{
    return connection % 2 == 1 ? 900ms : 0ms;
}

// The four expected counts of a row must add up to `connections`, because the test also demands
// that none are dropped or missing.
struct CloseCase {
    const char* name;
    FixtureBehaviour behaviour;
    std::vector<std::string> options;
    int echo, noEcho, reset, gaveUp;
};

// In the abort row the server's silence on odd connections makes no difference: the tool does not
// wait for echoes, so all 40 count as reset rather than 20 of them as gave_up.
const CloseCase closeCases[] = {
    {"every close answered at once", {}, {}, connections, 0, 0, 0},
    {"half never answered", {{}, oddNever, false}, {"--close-timeout", "300ms"}, connections / 2, 0, 0, connections / 2},
    {"half answered after the close timeout", {{}, oddSlow, false}, {"--close-timeout", "300ms"}, connections / 2, 0, 0,
     connections / 2},
    {"server ends without answering", {{}, {}, true}, {}, 0, connections, 0, 0},
    {"echoed, then kept open past the close timeout", {{}, {}, false, true}, {"--close-timeout", "300ms"}, connections,
     0, 0, 0},
    {"reset by us", {{}, oddNever, false}, {"--close", "abort"}, 0, 0, connections, 0},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failing
// parameter instead of its raw bytes.
void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << c.name;
}

void expectBucketsAddUp(const boost::json::value& json)
{
    // A missing "opened" becomes -1, which no sum of counts can equal, so a summary without that
    // figure fails instead of passing as 0 = 0.
    const double opened = jsonNumberAt(json, "opened").value_or(-1);
    const double sum = jsonNumberAt(json, "dropped").value_or(0) + jsonNumberAt(json, "close.echo").value_or(0) +
                       jsonNumberAt(json, "close.no_echo").value_or(0) + jsonNumberAt(json, "close.reset").value_or(0) +
                       jsonNumberAt(json, "close.gave_up").value_or(0) + jsonNumberAt(json, "missing").value_or(0);
    // Comparing doubles exactly is sound here, as whole counts of this size are represented
    // without rounding.
    EXPECT_EQ(sum, opened) << boost::json::serialize(json);
    // "close.closed" covers just the four close outcomes; dropped and missing connections stay
    // outside it. It is compared as an optional, so an absent figure fails even where the sum is
    // 0.
    EXPECT_EQ(jsonNumberAt(json, "close.closed"),
              jsonNumberAt(json, "close.echo").value_or(0) + jsonNumberAt(json, "close.no_echo").value_or(0) +
                  jsonNumberAt(json, "close.reset").value_or(0) + jsonNumberAt(json, "close.gave_up").value_or(0));
}

class CloseBucketTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseBucketTest, EveryConnectionEndsInExactlyOneBucket)
{
    const CloseCase& c = GetParam();
    FixtureServer server(c.behaviour);
    std::vector<std::string> args = c.options;
    // Two worker processes share the connections, so the figures checked below are sums over both
    // reports.
    args.insert(args.end(), {"--connections", std::to_string(connections), "--procs", "2", "--hold", "200ms",
                             "--json", server.url()});
    const auto run = tooltest::runTool(args, 20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(jsonNumberAt(json, "opened"), connections);
    EXPECT_EQ(jsonNumberAt(json, "close.echo"), c.echo);
    EXPECT_EQ(jsonNumberAt(json, "close.no_echo"), c.noEcho);
    EXPECT_EQ(jsonNumberAt(json, "close.reset"), c.reset);
    EXPECT_EQ(jsonNumberAt(json, "close.gave_up"), c.gaveUp);
    EXPECT_EQ(jsonNumberAt(json, "missing"), 0);
    expectBucketsAddUp(json);
}

INSTANTIATE_TEST_SUITE_P(Servers, CloseBucketTest, ::testing::ValuesIn(closeCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// CPU seconds (user and system) a process has used so far.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program's name in parentheses and may itself hold spaces or a ")".
    // Reading therefore starts behind the last ")" and the space after it, at field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    // Skips fields 3 to 13, which leaves the user time (field 14) and system time (field 15) next
    // in the stream.
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    // Both times are in clock ticks: at 100 ticks a second, 20 user and 10 system ticks give 0.3
    // s.
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(StoppedServerTest, ClosingGivesUpOnEveryConnectionWithoutSpinning)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    tooltest::CountReader counts(server.port());
    ToolProcess tool = ToolProcess::start({"--connections", "500", "--procs", "1", "--close-timeout", "2s",
                                           "--json", "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws"});
    // All 500 must be open before the server is frozen, since a connection still in its handshake
    // could not end in the gave_up bucket.
    ASSERT_EQ(counts.waitFor(500, 10s), 500);
    ::kill(server.pid(), SIGSTOP);
    const auto workers = tool.children();
    ASSERT_EQ(workers.size(), 1u);
    // No --hold was given, so this signal is what makes the tool start closing.
    tool.sendSignal(SIGTERM);
    // The worker waits for echoes that never come: it must sleep meanwhile, not spin.
    std::this_thread::sleep_for(300ms);
    const double before = cpuSeconds(workers[0]);
    // The measured second runs from about 0.3 s to 1.3 s after the signal, inside the 2 s close
    // timeout, so the worker is still waiting for echoes throughout.
    std::this_thread::sleep_for(1s);
    const double used = cpuSeconds(workers[0]) - before;
    // The server stays frozen until the tool has ended, so no late echo can turn a gave_up into an
    // echo. It is resumed ahead of the assertions below, which may leave the test early.
    const auto run = tool.wait(20s);
    ::kill(server.pid(), SIGCONT);
    // A worker polling in a busy loop would use close to a full CPU second here.
    EXPECT_LT(used, 0.3) << "CPU seconds used by the closing worker over one second";
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(jsonNumberAt(json, "close.gave_up"), 500);
    EXPECT_EQ(jsonNumberAt(json, "dropped"), 0);
    expectBucketsAddUp(json);
}

struct WorkerFaultCase {
    const char* name;
    int signal;          // sent to the first worker once everything is open
    bool duringHold;     // else the tool is told to close right after
    const char* problem; // in the worker's problem line
    int status;          // figures incomplete, or interrupted
    const char* verdict; // the summary's verdict line begins so
};

// The two faults look different to the tool. A killed worker is seen to end, while a stopped one
// stays alive and silent; that run is also interrupted, so its status is 128 + 15 = 143 rather
// than 3.
const WorkerFaultCase workerFaults[] = {
    {"worker killed while holding", SIGKILL, true, "was ended by signal 9 before its final report", 3,
     "  verdict      FAILED (figures incomplete: worker 1 (pid "},
    {"worker stopped before closing", SIGSTOP, false, "before its final report", 128 + SIGTERM,
     "  verdict      FAILED (interrupted by SIGTERM during the hold)"},
};

void PrintTo(const WorkerFaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class WorkerFaultTest : public ::testing::TestWithParam<WorkerFaultCase> {};

TEST_P(WorkerFaultTest, ItsConnectionsAreReportedMissingNotZero)
{
    const WorkerFaultCase& c = GetParam();
    FixtureServer server;
    testsupport::TemporaryFile lines("/tmp/wstally-load-fault-lines-"), report("/tmp/wstally-load-fault-report-");
    std::vector<std::string> args = {"--connections", "200", "--procs",      "2",         "--close-timeout", "200ms",
                                     "--json",        "--json-lines", lines.path(), "--report", report.path()};
    // The killed-worker run must end by itself, and the hold keeps it going past the kill long
    // enough for a per-second record that shows the loss.
    if (c.duringHold)
        args.insert(args.end(), {"--hold", "2500ms"});
    args.push_back(server.url());
    ToolProcess tool = ToolProcess::start(args);
    ASSERT_TRUE(server.waitOpen(200, 10s));
    const auto workers = tool.children();
    ASSERT_EQ(workers.size(), 2u);
    // Its last report, sent every 100 ms, has its 100 open by now.
    std::this_thread::sleep_for(300ms);
    ::kill(workers[0], c.signal);
    // The close request follows the stop, so the first worker is already frozen and cannot answer
    // it; the second closes its share normally.
    if (!c.duringHold)
        tool.sendSignal(SIGTERM);
    const auto run = tool.wait(20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
    const auto json = tooltest::parseJson(run.out);
    // The 200 connections are split evenly over two workers: 100 are lost with the first, 100 are
    // echoed by the second.
    EXPECT_EQ(jsonNumberAt(json, "missing"), 100) << run.out;
    EXPECT_EQ(jsonNumberAt(json, "close.echo"), 100) << run.out;
    EXPECT_NE(run.out.find("\"verdict\":\"failed\""), std::string::npos);
    expectBucketsAddUp(json);
    const std::string summary = tooltest::reportSummary(tooltest::fileText(report.path()));
    EXPECT_NE(summary.find(c.verdict), std::string::npos) << summary;

    // Each second's record; the last one is the end of the run, every connection in its bucket.
    std::vector<boost::json::value> records;
    std::istringstream text(tooltest::fileText(lines.path()));
    for (std::string line; std::getline(text, line);)
        records.push_back(tooltest::parseJson(line));
    // Needed before front() and back(), and it ensures that these are two different records.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(jsonNumberAt(records.back(), "open"), 0);
    EXPECT_EQ(jsonNumberAt(records.back(), "closed"), jsonNumberAt(json, "close.closed"));
    // The killed worker's connections ended with it: they are not shown as open.
    if (c.duringHold) {
        // The first record comes after the kill, so it must show 200 - 100 = 100.
        EXPECT_EQ(jsonNumberAt(records.front(), "open"), 100) << tooltest::fileText(lines.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerFaultTest, ::testing::ValuesIn(workerFaults),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

} // namespace
