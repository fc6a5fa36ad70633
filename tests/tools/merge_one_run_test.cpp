// merge of one run's --json gives back that run, figure for figure: the same JSON (but for
// merge's own command line) and the same summary text, for each kind of run.
#include <signal.h>

#include <functional>
#include <string>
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

// The server a case runs against. With wstally the target is a real server process whose count can
// be read; with dropping it is a fixture object that the test tells to drop its connections. A
// case's During value has to fit: interrupt reads the wstally port, and drop uses the optional
// that is filled only for dropping.
enum class Server { wstally, dropping };

struct OneRunCase {
    const char* name;
    Server server;
    std::vector<std::string> options;
    // Expected exit status of the run itself, for example 128 + SIGINT = 130 when interrupted. The
    // status expected of merge is derived from it.
    int status;
    // While the run holds its connections: what the test does to it (nothing, interrupt it,
    // drop them at the server).
    enum class During { nothing, interrupt, drop } during;
};

const OneRunCase oneRunCases[] = {
    {"plain", Server::wstally, {"--connections", "60", "--hold", "1s"}, 0, OneRunCase::During::nothing},
    {"staged", Server::wstally, {"--stages", "1s:60,500ms:30,1s:30,500ms:0"}, 0, OneRunCase::During::nothing},
    {"interrupted", Server::wstally, {"--connections", "60"}, 128 + SIGINT, OneRunCase::During::interrupt},
    {"with drops", Server::dropping, {"--connections", "40", "--hold", "2s", "--threshold", "dropped<=100%"}, 0,
     OneRunCase::During::drop},
    {"with --watch", Server::wstally, {"--connections", "60", "--hold", "2200ms", "--watch", "--ping-interval", "200ms"}, 0,
     OneRunCase::During::nothing},
};

void PrintTo(const OneRunCase& c, std::ostream* out)
{
    *out << c.name;
}

// Takes the summary by value, so the caller's copy keeps its command line. Anything without a
// "run" object comes back unchanged, and a malformed output then shows up in the comparison.
boost::json::value withoutCommandLine(boost::json::value summary)
{
    if (auto* meta = summary.is_object() ? summary.as_object().if_contains("run") : nullptr; meta && meta->is_object())
        meta->as_object().erase("command_line");
    return summary;
}

class MergeOneRunTest : public ::testing::TestWithParam<OneRunCase> {};

TEST_P(MergeOneRunTest, GivesBackTheRunFigureForFigure)
{
    const OneRunCase& c = GetParam();
    testsupport::ServerProcess wstally;
    std::optional<tooltest::FixtureServer> dropping;
    std::string target;
    if (c.server == Server::wstally) {
        wstally = testsupport::ServerProcess::start();
        ASSERT_TRUE(wstally.running());
        target = "ws://127.0.0.1:" + std::to_string(wstally.port()) + "/ws";
    } else {
        dropping.emplace();
        target = dropping->url();
    }
    testsupport::TemporaryFile runJson("/tmp/wstally-load-one-run-"), runReport("/tmp/wstally-load-one-run-report-"),
        mergedReport("/tmp/wstally-load-one-merged-report-");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--json", "--report", runReport.path(), target});
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(args);
    if (c.during == OneRunCase::During::interrupt) {
        // The signal waits until the server counts 60, the number in this case's options, so that
        // the interrupted run has all its connections in its figures. Change both numbers
        // together.
        tooltest::CountReader counts(wstally.port());
        ASSERT_EQ(counts.waitFor(60, 10s), 60);
        tool.sendSignal(SIGINT);
    } else if (c.during == OneRunCase::During::drop) {
        // All 40 connections of this case are open before the drop. Its threshold allows 100%
        // dropped, which is why status 0 is still expected.
        ASSERT_TRUE(dropping->waitOpen(40, 10s));
        dropping->dropAll();
    }
    const auto run = tool.wait(30s);
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.status, c.status) << run.err;
    ASSERT_TRUE(tooltest::writeFile(runJson.path(), run.out));

    const auto merged = tooltest::runTool({"merge", "--json", runJson.path()});
    // Merge does not pass the run's status on: a run that ended with 130 makes merge end with 1.
    EXPECT_EQ(merged.status, c.status == 0 ? 0 : 1) << merged.err;
    // The run was interrupted, not the merge: the message names it.
    if (c.during == OneRunCase::During::interrupt) {
        EXPECT_NE(merged.err.find(runJson.path() + ": interrupted by SIGINT "), std::string::npos) << merged.err;
    }
    // Parsed values are compared, not text, so the layout of the JSON does not matter.
    EXPECT_EQ(withoutCommandLine(tooltest::parseJson(merged.out)), withoutCommandLine(tooltest::parseJson(run.out)))
        << "merged: " << merged.out << "\nthe run: " << run.out;
    // With --json the run printed no text summary to compare, so its text is taken from its
    // report. Merge without --json prints the summary and also writes a report, and both must
    // match.
    const auto text = tooltest::runTool({"merge", "--report", mergedReport.path(), runJson.path()});
    const std::string runSummary = tooltest::reportSummary(tooltest::fileText(runReport.path()));
    // Two empty summaries would compare equal, so an empty one has to fail here first.
    EXPECT_FALSE(runSummary.empty());
    EXPECT_EQ(text.out, runSummary);
    EXPECT_EQ(tooltest::reportSummary(tooltest::fileText(mergedReport.path())), runSummary);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MergeOneRunTest, ::testing::ValuesIn(oneRunCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

} // namespace
