// The server's count beside this run's own at the run's peak: read at the top of the stages
// (not as the closing began, after a ramp down), with the count URLs it covers, a
// disagreement warned of, and judged by the server_count threshold.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "fixture_server.hpp"
#include "report_summary.hpp"
#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "support/temporary.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;

enum class Server {
    wstally,      // counts what it holds
    halfCounting, // a fixture whose /ws-count says half of what it holds
};

struct ServerCountCase {
    // Also becomes part of the test's name through caseName, so two rows must not come out the
    // same.
    const char* name;
    Server server;
    std::vector<std::string> options; // "{count}" is the server's count URL, "{closed}" one nobody answers
    // The tool's exit status: 1 in the rows whose threshold fails, otherwise 0, even when the
    // summary carries a warning.
    int status;
    double count, open, urlsUp, urls;     // server_count and server_count_at in the JSON
    std::vector<std::string> said;        // in the summary
    std::vector<std::string> notSaid;
};

// Stands above the table because globals in one file are initialised in order and the rows copy
// it.
const std::vector<std::string> held = {"--connections", "40", "--hold", "2500ms"};

// Takes the options by value, so the shared list is left as it is for the next row.
std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more)
{
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// In the first row the level is back at 0 when the run closes, so only a count taken at the top
// can be 40. Half counting gives 20 of 40, hence 50.0% and 20 fewer. In the last two rows the one
// URL that answers still yields 40 of 40, but the threshold fails, because a count from 1 of 2
// URLs is not accepted as complete.
const ServerCountCase serverCountCases[] = {
    {"at the top of the stages, not after their ramp down", Server::wstally,
     {"--stages", "1500ms:40,1500ms:40,1500ms:0", "--watch"}, 0, 40, 40, 1, 1,
     {"  server count 40 at ", ", when this run had 40 open (100.0%)\n"}, {"warning"}},
    {"a server that counts what it holds, judged", Server::wstally,
     with(held, {"--watch", "--threshold", "server_count==100%"}), 0, 40, 40, 1, 1,
     {"passed  server_count==100%  (100.0%)"}, {"warning"}},
    {"a server that counts half", Server::halfCounting, with(held, {"--watch"}), 0, 20, 40, 1, 1,
     {"(50.0%)\n", "  warning      the server counted 20 fewer connections than this run had open at that moment\n"}, {}},
    {"a server that counts half, judged", Server::halfCounting,
     with(held, {"--watch", "--threshold", "server_count>=100%"}), 1, 20, 40, 1, 1,
     {"FAILED  server_count>=100%  (50.0%)"}, {}},
    {"a count URL that does not answer", Server::wstally, with(held, {"--watch={count},{closed}"}), 0, 40, 40, 1, 2,
     {"(100.0%); summed over 1 of 2 count URLs, the others not answering\n"}, {"warning"}},
    {"a count URL that does not answer, judged", Server::wstally,
     with(held, {"--watch={count},{closed}", "--threshold", "server_count==100%"}), 1, 40, 40, 1, 2,
     {"FAILED  server_count==100%  (n/a (1 of 2 count URLs answered))"}, {}},
};

// gtest finds this by argument type, so it has to live in the struct's namespace; failures then
// show the row's name instead of its bytes.
void PrintTo(const ServerCountCase& c, std::ostream* out)
{
    *out << c.name;
}

class PeakCountTest : public ::testing::TestWithParam<ServerCountCase> {};

TEST_P(PeakCountTest, IsTheCountAtThePeakBesideThisRunsOwn)
{
    const ServerCountCase& c = GetParam();
    // Both holders are declared outside the branches so that whichever server is started lives
    // until the run is over.
    testsupport::ServerProcess wstally;
    std::optional<tooltest::FixtureServer> fixture;
    std::string target;
    if (c.server == Server::wstally) {
        wstally = testsupport::ServerProcess::start();
        ASSERT_TRUE(wstally.running());
        target = "ws://127.0.0.1:" + std::to_string(wstally.port());
    } else {
        tooltest::FixtureExtras halfCounting;
        // Whole-number division: 40 held are reported as 20.
        halfCounting.countReported = [](std::size_t held) { return static_cast<std::int64_t>(held / 2); };
        fixture.emplace(tooltest::FixtureBehaviour{}, halfCounting);
        target = "ws://127.0.0.1:" + std::to_string(fixture->port());
    }
    // Nothing is started on this free port, so the URL stays unanswered.
    const std::string closed = "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws-count";
    testsupport::TemporaryFile report("/tmp/wstally-load-count-report-");
    // With --json the numbers go to stdout, so the summary's wording has to be read from the
    // report page.
    std::vector<std::string> args = {"--json", "--report", report.path()};
    // A copy, because the placeholders are filled in and the table is const.
    // "--watch={count},{closed}" is changed twice, once for each name; options without a
    // placeholder pass through as they are.
    for (std::string option : c.options) {
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"{count}", target + "/ws-count"}, {"{closed}", closed}})
            if (const auto at = option.find(name); at != std::string::npos)
                option.replace(at, name.size(), value);
        args.push_back(option);
    }
    args.push_back(target + "/ws");
    const auto run = tooltest::runTool(args, 30s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    const auto json = tooltest::parseJson(run.out);
    // The result is an optional, so a missing key fails the comparison instead of passing for 0.
    EXPECT_EQ(jsonNumberAt(json, "server_count"), c.count) << run.out;
    EXPECT_EQ(jsonNumberAt(json, "server_count_at.open"), c.open) << run.out;
    EXPECT_EQ(jsonNumberAt(json, "server_count_at.urls_up"), c.urlsUp) << run.out;
    EXPECT_EQ(jsonNumberAt(json, "server_count_at.urls"), c.urls) << run.out;
    // The text comes back unescaped, which lets rows search for "server_count>=100%" as written.
    const std::string summary = tooltest::reportSummary(tooltest::fileText(report.path()));
    for (const std::string& text : c.said)
        EXPECT_NE(summary.find(text), std::string::npos) << text << "\n" << summary;
    for (const std::string& text : c.notSaid)
        EXPECT_EQ(summary.find(text), std::string::npos) << text << "\n" << summary;
}

INSTANTIATE_TEST_SUITE_P(Watch, PeakCountTest, ::testing::ValuesIn(serverCountCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

} // namespace
