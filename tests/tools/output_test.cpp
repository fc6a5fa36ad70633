// What the run leaves behind: the report page (what was run, the verdict, first errors, the
// close phase), "merge" adding runs up exactly (each target once, each run once) and its exit
// status, --json-lines on standard output, and the progress line fitting the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "results/run_summary.hpp"
#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "support/temporary.hpp"
#include "report_summary.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;

// Each test runs the built tool as a child process and judges it by its exit status, its two
// output streams and the files it writes. Tests of live behaviour connect to a freshly started
// server process. Most merge tests skip the network: twoTargetRun builds a result with known
// figures, writeSummary saves it as a summary file, and the sums can then be checked to the unit.
// Paths made here carry the process id, so test processes running side by side do not share files,
// and the caller removes them.
std::string temporaryPath(const std::string& name)
{
    return "/tmp/wstally-load-" + name + "-" + std::to_string(::getpid());
}

// The port is read from the running server, so the server must have been started first.
std::string url(const testsupport::ServerProcess& server)
{
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
}

// Two runs cover both verdicts: one against a live server that must pass, and one against a port
// where nothing listens, which must fail and list its errors.
TEST(ReportContentTest, StatesWhatWasRunTheVerdictAndTheFirstErrors)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    const std::string path = temporaryPath("report.html");
    const auto run = tooltest::runTool({"--connections", "50", "--hold", "1s", "--threshold", "dropped<=0",
                                        "--report", path, url(server)});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string html = tooltest::fileText(path);
    // The file is removed as soon as it is read, before the checks, so a failed expectation does
    // not leave it behind.
    std::remove(path.c_str());
    // Kept in a named string because the list below stores a pointer to its characters for the
    // whole loop.
    const std::string target = url(server);
    // The threshold is looked for twice: quoted as a shell would need it in the command, since a
    // bare < would redirect, and unquoted where it is judged. In both places < has to appear as an
    // HTML entity.
    for (const char* text : {"<td>Started</td>", "<td>Command</td>", "wstally-load --connections 50 --hold 1s",
                             "--threshold 'dropped&lt;=0'", target.c_str(), "class=\"passed\"><code>passed",
                             "dropped&lt;=0", "closing", "Connections open", "Set-up rate", "Handshake latency",
                             "<td>Version</td>"})
        EXPECT_NE(html.find(text), std::string::npos) << text;

    const std::string refusedPath = temporaryPath("refused.html");
    const auto refused = tooltest::runTool({"--connections", "5", "--report", refusedPath,
                                            "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws"});
    // Status 1 means that the run took place and its verdict was a failure. The report must be
    // written in that case too.
    EXPECT_EQ(refused.status, 1);
    const std::string failedHtml = tooltest::fileText(refusedPath);
    std::remove(refusedPath.c_str());
    // Only the first 3000 characters of the page go into a failure message, to keep it readable.
    for (const char* text : {"class=\"failed\"><code>failed", "FAILED", "First errors", "<b>refused</b>: connect to 127.0.0.1:",
                             "Connection refused"})
        EXPECT_NE(failedHtml.find(text), std::string::npos) << text << "\n" << failedHtml.substr(0, 3000);
}

// Real runs are merged in two steps, 120 + 80 = 200 and then 200 + 40 = 240, so a merged summary
// must carry everything that a further merge needs.
TEST(MergeTest, CountsAndHistogramsAddUpExactly)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    std::vector<std::string> paths;
    std::vector<boost::json::value> runs;
    // The sizes all differ, so counting one run twice or leaving one out cannot give the right
    // sum. The ping interval is a quarter of the hold, which leaves time for pings to add up as
    // well.
    for (int connections : {120, 80, 40}) {
        const auto run = tooltest::runTool({"--connections", std::to_string(connections), "--hold", "200ms",
                                            "--ping-interval", "50ms", "--json", url(server)});
        ASSERT_EQ(run.status, 0) << run.err;
        paths.push_back(temporaryPath("run" + std::to_string(connections) + ".json"));
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the tool reads it.
        std::ofstream(paths.back()) << run.out;
        runs.push_back(tooltest::parseJson(run.out));
    }
    const auto merged = tooltest::runTool({"merge", "--json", paths[0], paths[1]});
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto json = tooltest::parseJson(merged.out);
    // The single runs' values are dereferenced, so these keys must exist in each run. The merged
    // value is compared as an optional: a key lost in merging is unequal to the sum and fails.
    for (const char* key : {"target", "connections", "opened", "close.echo", "pongs", "histograms.handshake.count",
                            "histograms.ping.count"})
        EXPECT_EQ(jsonNumberAt(json, key), *jsonNumberAt(runs[0], key) + *jsonNumberAt(runs[1], key)) << key;
    // A maximum does not add up: the merged one is the larger of the two runs' maxima.
    EXPECT_EQ(jsonNumberAt(json, "latency_ms.max"),
              std::max(*jsonNumberAt(runs[0], "latency_ms.max"), *jsonNumberAt(runs[1], "latency_ms.max")));
    // The merged summary merges again, with a third run.
    const std::string mergedPath = temporaryPath("merged.json");
    std::ofstream(mergedPath) << merged.out;
    // The exact threshold makes the exit status itself check that 240 connections were opened.
    const auto again = tooltest::runTool({"merge", "--json", "--threshold", "opened==240", mergedPath, paths[2]});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(jsonNumberAt(tooltest::parseJson(again.out), "histograms.handshake.count"), 240);
    // A histogram with a negative count is refused by name, not read as a number.
    std::string broken = merged.out;
    const auto bucket = broken.find("\"buckets\":[[");
    ASSERT_NE(bucket, std::string::npos);
    // The searched text is 12 characters long, so the minus sign lands directly before the first
    // number of the first bucket.
    broken.insert(bucket + 12, "-");
    std::ofstream(mergedPath) << broken;
    // The damaged text has replaced the good summary at the same path, and this input alone is
    // enough to be refused with status 3.
    const auto refused = tooltest::runTool({"merge", mergedPath});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("histogram is malformed"), std::string::npos) << refused.err;
    // Without --json the merge prints text. Both the peak and the target are sums here, 120 + 80 =
    // 200.
    const auto text = tooltest::runTool({"merge", paths[0], paths[1]});
    EXPECT_NE(text.out.find("  connections  200 of 200 open at once"), std::string::npos) << text.out;
    for (const std::string& path : paths)
        std::remove(path.c_str());
    std::remove(mergedPath.c_str());
}

// Two targets whose every per-target figure differs; `run` (0, 1, ...) sets when the run
// started, so that each is a run of its own. Each target opens 5.
wsload::RunResult twoTargetRun(int run)
{
    // Two calls with the same number describe the same run, which the duplicate cases rely on.
    // Totals are built from the targets' tallies, so the two levels agree: 15 started, 10 opened,
    // 5 failed, 3 dropped and 7 closed.
    wsload::RunResult result;
    // The number becomes the last digit of the seconds, so it must stay between 0 and 9 for the
    // time to remain well formed.
    result.meta = {"test", "2026-01-02T03:04:0" + std::to_string(run) + "Z", "loadgen", {"wstally-load", "--json"}};
    result.target = 10;
    result.peakHeld = 10;
    result.procs = 1;
    result.secondsToReach = 0.5;
    result.thresholds = wsload::defaultThresholds();
    result.totals.phase = wsload::WorkerPhase::done;
    const struct {
        const char* url;
        // The tallies are consistent in themselves: attempts are opened plus failed (8 = 5 + 3, 7
        // = 5 + 2), and opened are dropped plus closed (5 = 1 + 4, 5 = 2 + 3). Keep this when
        // changing a figure, and change the expected sums with it.
        wsload::TargetTally tally;
    } targets[] = {{"ws://127.0.0.1:1/ws", {8, 5, 0, 3, 1, 4, {}}}, {"ws://127.0.0.1:2/ws", {7, 5, 0, 2, 2, 3, {}}}};
    for (const auto& [url, tally] : targets) {
        // The table is const, so the latencies are added to a copy.
        wsload::TargetTally withLatencies = tally;
        // Five latencies, one for each opened connection. Adding the attempts shifts them by
        // target: 108 to 508 microseconds for the first and 107 to 507 for the second.
        for (std::uint64_t micros = 100; micros <= 500; micros += 100)
            withLatencies.handshake.add(micros + tally.started);
        result.url += (result.url.empty() ? "" : " ") + std::string(url);
        result.targets.push_back({url, 1, 5});
        result.totals.started += tally.started;
        result.totals.connected += tally.connected;
        result.totals.failures[0] += tally.failed;
        result.totals.dropped += tally.dropped;
        result.totals.close.echo += tally.closed;
        // The run's histogram takes the target's latencies while the copy still holds them; the
        // next step moves the copy away.
        result.totals.handshake.merge(withLatencies.handshake);
        result.totals.targets.push_back(std::move(withLatencies));
    }
    return result;
}

void writeSummary(const std::string& path, const wsload::RunResult& run)
{
    // The verdict is computed from the run's own thresholds and stored with it. Any earlier
    // content of the file is replaced, and the file is closed before the function returns.
    std::ofstream(path) << wsload::formatSummaryJson(run, wsload::judge(run));
}

// The same two targets occur in both runs, so the merge must give two entries with doubled
// figures, not four entries. Over both targets that is 20 opened, 2 x (3 + 2) = 10 failures and 2
// x (1 + 2) = 6 drops.
TEST(MergeTest, EachTargetIsSummedOnce)
{
    testsupport::TemporaryFile first("/tmp/wstally-load-merge-a-"), second("/tmp/wstally-load-merge-b-");
    writeSummary(first.path(), twoTargetRun(0));
    writeSummary(second.path(), twoTargetRun(1));
    // The runs have failures and drops on purpose: naming those metrics replaces their defaults.
    const auto merged = tooltest::runTool({"merge", "--json", "--threshold", "opened==20", "--threshold", "failures==10",
                                           "--threshold", "dropped==6", first.path(), second.path()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto json = tooltest::parseJson(merged.out);
    const auto* targets = tooltest::jsonAt(json, "targets");
    // Checked in this order so that a missing or mistyped value stops the test here, before the
    // loop indexes into the array.
    ASSERT_TRUE(targets != nullptr && targets->is_array() && targets->as_array().size() == 2) << merged.out;
    const struct {
        const char* url;
        double started, opened, failed, dropped, closed;
    } expected[] = {{"ws://127.0.0.1:1/ws", 16, 10, 6, 2, 8}, {"ws://127.0.0.1:2/ws", 14, 10, 4, 4, 6}};
    // Entries are compared by position, so the merged targets must also keep the order they had in
    // the runs.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& target = targets->as_array()[i];
        const auto& want = expected[i];
        SCOPED_TRACE(want.url);
        EXPECT_EQ(tooltest::jsonAt(target, "url")->as_string(), want.url);
        EXPECT_EQ(jsonNumberAt(target, "started"), want.started);
        EXPECT_EQ(jsonNumberAt(target, "opened"), want.opened);
        EXPECT_EQ(jsonNumberAt(target, "failed"), want.failed);
        EXPECT_EQ(jsonNumberAt(target, "dropped"), want.dropped);
        EXPECT_EQ(jsonNumberAt(target, "closed"), want.closed);
        EXPECT_EQ(jsonNumberAt(target, "open_peak"), 10);
        // Two runs with five latencies each. A histogram added once more than its run would show
        // here as a higher count.
        EXPECT_EQ(jsonNumberAt(target, "histogram.count"), 10);
    }
    EXPECT_EQ(jsonNumberAt(json, "opened"), 20);
    EXPECT_EQ(jsonNumberAt(json, "histograms.handshake.count"), 20);
}

// A stage shorter than a second may have no per-second sample of its own: the runs' stages
// (the same in both) shade the merged report, not the samples.
TEST(MergeTest, RunsWithTheSameStagesShadeEveryStage)
{
    testsupport::TemporaryFile first("/tmp/wstally-load-merge-a-"), second("/tmp/wstally-load-merge-b-"),
        report("/tmp/wstally-load-merge-report-");
    for (int run = 0; run < 2; ++run) {
        wsload::RunResult result = twoTargetRun(run);
        // The stages cover 0 to 2.2 s, 2.2 to 2.5 s and 2.5 to 3.5 s. The samples below fall at
        // 2.0 and 3.0 s, so the middle stage has none.
        result.stages = {{std::chrono::milliseconds(2200), 10}, {std::chrono::milliseconds(300), 10}, {std::chrono::seconds(1), 0}};
        // Stages count from 0 in samples but from 1 in the report's titles, so index 2 is "stage
        // 3". The closing sample belongs to no stage and has -1. Naming the tuple type once fixes
        // it for the other entries.
        for (const auto& [seconds, stage, closing] : {std::tuple{0.0, 0, false}, {1.0, 0, false}, {2.0, 0, false},
                                                     {3.0, 2, false}, {3.5, -1, true}}) {
            wsload::TimelineSample sample;
            sample.seconds = seconds;
            sample.stage = stage;
            sample.closing = closing;
            result.timeline.push_back(sample);
        }
        // The run's length equals the sum of its stages, 2.2 + 0.3 + 1 = 3.5 s.
        result.runSeconds = 3.5;
        writeSummary(run == 0 ? first.path() : second.path(), result);
    }
    const auto merged = tooltest::runTool({"merge", "--threshold", "opened==20", "--threshold", "failures==10",
                                           "--threshold", "dropped==6", "--report", report.path(), first.path(), second.path()});
    EXPECT_EQ(merged.status, 0) << merged.err;
    const std::string html = tooltest::fileText(report.path());
    for (const char* stage : {"<title>stage 1</title>", "<title>stage 2</title>", "<title>stage 3</title>"})
        EXPECT_NE(html.find(stage), std::string::npos) << stage;
}

// Each run was judged by its own thresholds; merge judges the sum by them when they agree.
TEST(MergeThresholdTest, TheRunsOwnThresholdsJudgeUnlessMergeIsGivenOthers)
{
    testsupport::TemporaryFile first("/tmp/wstally-load-merge-a-"), second("/tmp/wstally-load-merge-b-");
    const auto judgedBy = [](int run, std::vector<const char*> texts) {
        wsload::RunResult result = twoTargetRun(run);
        std::vector<wsload::Threshold> given;
        // The result is dereferenced unchecked, so each text in the cases must be a valid
        // threshold.
        for (const char* text : texts)
            given.push_back(*wsload::parseThreshold(text));
        // Metrics that were not given get their defaults. With only failures<=40% given, the run
        // is also judged by connections==100% and dropped==0, which is why the message about
        // differing thresholds lists them.
        result.thresholds = wsload::thresholdsWithDefaults(given);
        return result;
    };
    // 10 of 30 attempts failed, 6 of 20 opened dropped.
    const std::vector<const char*> lenient = {"failures<=40%", "dropped<=30%"};
    const struct Case {
        const char* name;
        std::vector<const char*> secondRun;
        std::vector<std::string> options;
        // 0 when the sum passes, 1 when it fails a threshold, and 2 when the runs disagree and
        // merge was not told how to judge.
        int status;
        const char* said;
    } cases[] = {
        {"the same thresholds", lenient, {}, 0, ""},
        {"thresholds that differ", {"failures<=40%"}, {}, 2,
         "the runs were judged by different thresholds ({first}: failures<=40%, dropped<=30%, connections==100%; "
         "{second}: failures<=40%, connections==100%, dropped==0): give merge --threshold to judge them together"},
        {"thresholds that differ, merge's own given", {"failures<=40%"}, {"--threshold", "opened==20", "--threshold",
         "failures<=10", "--threshold", "dropped<=6"}, 0, ""},
        {"merge's own, which fail", lenient, {"--threshold", "opened>20"}, 1, "failed opened>20 (20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSummary(first.path(), judgedBy(0, lenient));
        writeSummary(second.path(), judgedBy(1, c.secondRun));
        std::vector<std::string> args{"merge"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {first.path(), second.path()});
        const auto run = tooltest::runTool(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        std::string said = c.said;
        // The files' names are known only once they exist, so the expected text has placeholders.
        // One replacement is enough here because no text names the same file twice.
        for (const auto& [name, path] : {std::pair<std::string, std::string>{"{first}", first.path()}, {"{second}", second.path()}})
            if (const auto at = said.find(name); at != std::string::npos)
                said.replace(at, name.size(), path);
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        // Only the case judged by the runs' shared thresholds prints these lines: 10 / 30 is
        // 33.3%, and 6 / 20 is 30.0%, which passes because the limit itself is allowed.
        if (c.status == 0 && c.options.empty()) {
            EXPECT_NE(run.out.find("passed  failures<=40%  (33.3%)"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("passed  dropped<=30%  (30.0%)"), std::string::npos) << run.out;
        }
    }
}

// Stands for a file in the table of cases, whose real path is known only when the test has created
// it. A copy is a separate file with the same run in it.
enum class Input { first, second, copyOfFirst, missing };

// One merge command and everything expected of it: status, error output and whether a summary was
// printed.
struct MergeStatusCase {
    const char* name;
    std::vector<std::string> options; // after thresholds that allow the runs' failures and drops
    std::vector<Input> inputs;
    int status;
    // Each entry stands for one whole line of error output, since the test compares the number of
    // entries with the number of lines.
    std::vector<std::string> said; // on standard error, "{first}" and "{copy}" the files' paths
    bool summarised;               // printed the merged summary
};

// Status 2 is for a report that cannot be opened, found before merging; 3 is for unusable inputs
// and for a report that fails later. /dev/full can be opened but refuses every write, so that case
// fails only after the summary is out, while the path in a missing directory fails at once.
const MergeStatusCase mergeStatusCases[] = {
    {"two runs that pass", {"--threshold", "opened==20"}, {Input::first, Input::second}, 0, {}, true},
    {"two runs that fail a threshold", {"--threshold", "opened>20"}, {Input::first, Input::second}, 1,
     {"failed opened>20 (20)"}, true},
    {"a file given twice", {}, {Input::first, Input::second, Input::first}, 3,
     {"{first} and {first} are the same run (started 2026-01-02T03:04:00Z): give each run once"}, false},
    {"a copy of a run", {}, {Input::first, Input::copyOfFirst}, 3,
     {"{first} and {copy} are the same run (started 2026-01-02T03:04:00Z)"}, false},
    {"a report that cannot be opened", {"--report", "/nonexistent/dir/r.html", "--threshold", "opened==20"},
     {Input::first, Input::second}, 2, {"cannot write report /nonexistent/dir/r.html"}, false},
    {"a file that is not there", {}, {Input::first, Input::missing}, 3,
     {"cannot read /nonexistent/run.json: No such file or directory"}, false},
    {"a report that cannot be written after merging", {"--report", "/dev/full", "--threshold", "opened==20"},
     {Input::first, Input::second}, 3, {"cannot write report /dev/full"}, true},
};

// GoogleTest finds this by its name and parameter type, and then shows the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const MergeStatusCase& c, std::ostream* out)
{
    *out << c.name;
}

// Carries only the parameter; each case creates its own files in the test body.
class MergeStatusTest : public ::testing::TestWithParam<MergeStatusCase> {};

TEST_P(MergeStatusTest, IsTheVerdictOrSaysWhyItCouldNotMerge)
{
    const MergeStatusCase& c = GetParam();
    testsupport::TemporaryFile first("/tmp/wstally-load-merge-a-"), second("/tmp/wstally-load-merge-b-"),
        copy("/tmp/wstally-load-merge-copy-");
    writeSummary(first.path(), twoTargetRun(0));
    writeSummary(second.path(), twoTargetRun(1));
    // Built with the same number as the first file, so it has the same start time under another
    // path. Detecting it requires comparing the runs, not the file names.
    writeSummary(copy.path(), twoTargetRun(0));
    // These two fit the sum of both runs exactly, so a case's own options decide the verdict.
    std::vector<std::string> args{"merge", "--threshold", "failures==10", "--threshold", "dropped==6"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (Input input : c.inputs)
        args.push_back(input == Input::first    ? first.path()
                       : input == Input::second ? second.path()
                       : input == Input::missing ? std::string("/nonexistent/run.json")
                                                 : copy.path());
    const auto run = tooltest::runTool(args);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Taken by value because the placeholders are replaced in it. The inner loop repeats until
    // none is left, as one message names the first file twice.
    for (std::string said : c.said) {
        for (const auto& [name, path] : {std::pair<std::string, std::string>{"{first}", first.path()}, {"{copy}", copy.path()}})
            for (auto at = said.find(name); at != std::string::npos; at = said.find(name))
                said.replace(at, name.size(), path);
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    }
    // Nothing beyond the expected messages may be printed: a case that expects none must leave no
    // line on standard error.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.said.size()) << run.err;
    // Refused inputs are known before anything is printed; a report that fails is not.
    EXPECT_EQ(run.out.find("verdict") != std::string::npos, c.summarised) << run.out;
}

// Test names may hold only letters, digits and underscores, so the cases' readable names are
// converted first.
INSTANTIATE_TEST_SUITE_P(Inputs, MergeStatusTest, ::testing::ValuesIn(mergeStatusCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

TEST(JsonLinesTest, DashIsStandardOutputBeforeTheSummary)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    // A file left by an earlier run would otherwise make the check below fail although this run
    // wrote none.
    std::remove("-");
    // Holding for 2.2 s leaves room for records at about 1 s and 2 s. With the end record and the
    // summary that makes the four lines required below.
    const auto run = tooltest::runTool({"--connections", "20", "--hold", "2200ms", "--json", "--json-lines", "-", url(server)});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(std::ifstream("-").is_open()) << "wrote a file named \"-\"";
    std::vector<boost::json::value> lines;
    std::istringstream out(run.out);
    // Every line is parsed by itself, so the summary must also fit on one line and no other text
    // may be mixed in.
    for (std::string line; std::getline(out, line);)
        lines.push_back(tooltest::parseJson(line));
    // A line a second while held, about two, one for the end, then the summary.
    ASSERT_GE(lines.size(), 4u) << run.out;
    // The last line is the summary. With four lines there are three records: indexes 0 and 1 while
    // held, and 2 for the end.
    const std::size_t records = lines.size() - 1;
    for (std::size_t i = 0; i + 1 < records; ++i) {
        SCOPED_TRACE(i);
        // Record 0 is due at 1 s, record 1 at 2 s and so on, each with 0.3 s of tolerance for
        // scheduling.
        EXPECT_NEAR(*jsonNumberAt(lines[i], "t"), static_cast<double>(i + 1), 0.3);
        EXPECT_EQ(jsonNumberAt(lines[i], "open"), 20);
    }
    const auto& end = lines[records - 1];
    EXPECT_EQ(jsonNumberAt(end, "open"), 0);
    EXPECT_EQ(jsonNumberAt(end, "closed"), 20);
    EXPECT_GT(jsonNumberAt(end, "t"), jsonNumberAt(lines[records - 2], "t"));
    EXPECT_EQ(jsonNumberAt(lines.back(), "opened"), 20);
    EXPECT_NE(tooltest::jsonAt(lines.back(), "verdict"), nullptr) << run.out;
    // The summary's timeline has the same records, the run's end the last.
    const auto* timeline = tooltest::jsonAt(lines.back(), "timeline");
    ASSERT_TRUE(timeline != nullptr && timeline->is_array()) << run.out;
    // The sizes must match before the loop below uses one index for both lists.
    ASSERT_EQ(timeline->as_array().size(), records) << run.out;
    for (std::size_t i = 0; i < records; ++i)
        EXPECT_EQ(timeline->as_array()[i], lines[i]) << i;
}

// Runs the tool with standard error on a terminal `columns` wide; returns what it drew.
std::string drawnOnTerminal(const std::vector<std::string>& args, unsigned short columns)
{
    int master = -1, slave = -1;
    // The size is given when the terminal is created, so the tool never sees another width.
    winsize size{24, columns, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        // A fatal assertion can only be used in a function that returns nothing, so the failure is
        // recorded and an empty drawing returned.
        ADD_FAILURE() << "openpty failed";
        return {};
    }
    std::vector<std::string> argv{WSTALLY_LOAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard input and output go to /dev/null, so only what the tool writes to standard error
    // reaches the terminal.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The parent closes its own copy of the terminal's end right afterwards. While that stayed
    // open, the terminal would not report its end when the tool exits, and the loop would run to
    // its deadline.
    const pid_t pid = testsupport::spawnProcess(argv, {devNull, devNull, slave});
    ::close(slave);
    ::close(devNull);
    std::string drawn;
    char buffer[4096];
    // Until the terminal's other end closes with the process, at most 15 s.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        // The short wait brings the loop back to the deadline check even when nothing is drawn. A
        // timeout and an interrupted wait are both simply tried again.
        if (::poll(&ready, 1, 100) != 1)
            continue;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        // On Linux, reading after the other end has closed gives an error rather than 0, so both
        // count as the end of the drawing.
        if (got <= 0)
            break;
        drawn.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    // A tool that has not exited within 5 s is killed, so no child process outlives the test.
    if (!testsupport::waitForExit(pid, 5s))
        testsupport::killAndReap(pid);
    return drawn;
}

TEST(ProgressTest, TheLiveLineFitsTheTerminalAndShowsDropsAndTimeLeft)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    // One width too narrow for the time left and one with room for it, so both layouts are
    // checked.
    for (unsigned short columns : {50, 140}) {
        SCOPED_TRACE(columns);
        const std::string drawn = drawnOnTerminal({"--connections", "100", "--hold", "1500ms", url(server)}, columns);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Each redraw starts with "\r" and ends with "erase to end of line".
        for (auto at = drawn.find('\r'); at != std::string::npos; at = drawn.find('\r', start)) {
            const auto end = drawn.find("\033[K", at);
            // A redraw without its erase sequence was cut off, so it is not judged.
            if (end == std::string::npos)
                break;
            // Leaves out the carriage return and the erase sequence, so the length is that of the
            // text alone.
            lines.push_back(drawn.substr(at + 1, end - at - 1));
            start = end;
        }
        ASSERT_GE(lines.size(), 3u) << drawn;
        bool sawLeft = false;
        for (const std::string& line : lines) {
            // The line must be shorter than the terminal, not just as long: at most 49 bytes on 50
            // columns.
            EXPECT_LT(line.size(), columns) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            sawLeft = sawLeft || line.find(" left") != std::string::npos;
            // A redraw may be empty, which clears the line; only one with text has to show the
            // drops.
            if (!line.empty()) {
                EXPECT_NE(line.find("dropped 0"), std::string::npos) << line;
            }
        }
        // The wide terminal must show the time left in at least one redraw, and the narrow one in
        // none.
        EXPECT_EQ(sawLeft, columns > 100);
    }
}

} // namespace
