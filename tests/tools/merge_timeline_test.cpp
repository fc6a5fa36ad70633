// "merge" adds the runs' per-second timelines second by second, each from its own run's
// start, so that a merged report has its charts over time; a summary from before the
// timeline still merges, without them.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "results/run_summary.hpp"
#include "results/json_output.hpp"
#include "summary_json.hpp"
#include "support/temporary.hpp"
#include "tool_process.hpp"

namespace {

using tooltest::jsonAt;
using tooltest::jsonNumberAt;

// One timeline sample in short form. The time t is in seconds from the run's own start; open is
// the number held at that moment, while opened, refused, dropped and closed are running totals.
// The rows below fill it by position, so the order of the fields matters.
struct Moment {
    double t;
    std::uint64_t open, opened, refused, dropped, closed;
    std::optional<std::int64_t> serverCount;
    bool closing = false;
};

// Builds the result of a finished run from its samples, without running any load. The samples must
// not be empty and must be in time order, because the last one supplies the run's totals.
wsload::RunResult runWith(const std::string& url, const std::string& startedAt, const std::vector<Moment>& moments)
{
    wsload::RunResult run;
    run.meta = {"test", startedAt, "loadgen", {"--json", url}};
    run.url = url;
    run.targets.push_back({url, 1, 0});
    run.procs = 1;
    run.thresholds = wsload::defaultThresholds();
    run.totals.phase = wsload::WorkerPhase::done;
    run.timeline.push_back({}); // the start, as a run has it
    for (const Moment& m : moments) {
        wsload::TimelineSample sample;
        sample.seconds = m.t;
        sample.held = m.open;
        sample.connected = m.opened;
        // Refused connections go in at index 0 of the failures; the merged JSON must give them
        // back as "failed.refused".
        sample.failures[0] = m.refused;
        sample.dropped = m.dropped;
        sample.closed = m.closed;
        sample.serverCount = m.serverCount;
        sample.closing = m.closing;
        run.timeline.push_back(sample);
    }
    const Moment& last = moments.back();
    // Using opened as the peak holds only because each run here has all its opened connections
    // open in its first sample. Refused attempts are added to started but not to the target: the
    // first run has target 10 and started 11.
    run.target = run.peakHeld = last.opened;
    run.totals.started = last.opened + last.refused;
    run.totals.connected = last.opened;
    run.totals.failures[0] = last.refused;
    run.totals.dropped = last.dropped;
    run.totals.close.echo = last.closed;
    run.totals.targets.push_back({run.totals.started, last.opened, 0, last.refused, last.dropped, last.closed, {}});
    return run;
}

// Uses the program's own judge and formatter, so merge reads the same JSON shape that a real run
// writes.
std::string summaryOf(const wsload::RunResult& run)
{
    return wsload::formatSummaryJson(run, wsload::judge(run));
}

std::string fileText(const std::string& path)
{
    // A file that cannot be opened gives an empty string, which then fails the chart searches in
    // the caller.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Two runs against one server (which both watch), and one against another; each has a
// sample at or just past every whole second, and a last one when it ended.
const wsload::RunResult runs[] = {
    runWith("ws://127.0.0.1:1/ws", "2026-01-02T03:04:00Z",
            {{1.02, 10, 10, 1, 0, 0, 12}, {2.01, 10, 10, 1, 0, 0, 30}, {2.30, 0, 10, 1, 0, 10, 30, true}}),
    runWith("ws://127.0.0.1:1/ws", "2026-01-02T03:04:01Z",
            {{1.10, 15, 15, 0, 0, 0, 13}, {2.05, 15, 15, 0, 1, 0, 31}, {3.00, 14, 15, 0, 1, 0, 16}, {3.40, 0, 15, 0, 1, 14, 2, true}}),
    runWith("ws://127.0.0.1:2/ws", "2026-01-02T03:04:02Z",
            {{1.20, 5, 5, 2, 0, 0, std::nullopt}, {2.20, 5, 5, 2, 0, 0, 5}, {2.50, 0, 5, 2, 0, 5, 5, true}}),
};

TEST(MergeTimelineTest, RunsAddUpSecondBySecondFromTheirOwnStarts)
{
    // Holds the temporary files until the end of the test, since merge reads them by path.
    std::vector<std::unique_ptr<testsupport::TemporaryFile>> files;
    // The limits are exactly the sums over the three runs: 1 + 0 + 2 = 3 refused and 0 + 1 + 0 = 1
    // dropped. One more of either would fail the merge.
    std::vector<std::string> args{"merge", "--json", "--threshold", "failures<=3", "--threshold", "dropped<=1"};
    for (const wsload::RunResult& run : runs) {
        files.push_back(std::make_unique<testsupport::TemporaryFile>("/tmp/wstally-load-timeline-"));
        // The unnamed stream is closed at the end of this statement, so the summary is fully
        // written before the tool starts.
        std::ofstream(files.back()->path()) << summaryOf(run);
        args.push_back(files.back()->path());
    }
    const auto merged = tooltest::runTool(args);
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto json = tooltest::parseJson(merged.out);
    const auto* timeline = jsonAt(json, "timeline");
    ASSERT_TRUE(timeline != nullptr && timeline->is_array()) << merged.out;
    // Second 3: the first and third runs had ended (their last samples count), the second
    // not yet; its end at 3.4 s is the merged run's end. The server count is the freshest
    // of the two runs against server 1, plus server 2's (unknown at 1 s).
    const struct {
        // Sums over the three runs. At 1 s, open is 10 + 15 + 5 = 30, from the samples at 1.02,
        // 1.10 and 1.20 s. At 3 s, closed is 10 + 0 + 5 = 15, and at 3.4 s it is 10 + 14 + 5 = 29.
        // The server count at 2 s takes 31 from the second run, not 30 + 31, because both runs
        // watch the same server.
        double t, open, opened, refused, dropped, closed;
        std::optional<double> serverCount;
        const char* stage;
    } expected[] = {
        {1, 30, 30, 3, 0, 0, 13, nullptr},
        {2, 30, 30, 3, 1, 0, 31 + 5, nullptr},
        {3, 14, 30, 3, 1, 15, 16 + 5, "closing"},
        {3.4, 0, 30, 3, 1, 29, 2 + 5, "closing"},
    };
    // Three whole seconds and the end of the longest run. The empty start sample of each run gets
    // no record, and the loop below indexes by this size.
    ASSERT_EQ(timeline->as_array().size(), std::size(expected)) << merged.out;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& record = timeline->as_array()[i];
        const auto& want = expected[i];
        SCOPED_TRACE(want.t);
        // An exact match: the record must carry the whole second, not the time of a sample such as
        // 1.02 or 1.10.
        EXPECT_EQ(jsonNumberAt(record, "t"), want.t);
        EXPECT_EQ(jsonNumberAt(record, "open"), want.open);
        EXPECT_EQ(jsonNumberAt(record, "opened"), want.opened);
        EXPECT_EQ(jsonNumberAt(record, "failed.refused"), want.refused);
        EXPECT_EQ(jsonNumberAt(record, "dropped"), want.dropped);
        EXPECT_EQ(jsonNumberAt(record, "closed"), want.closed);
        EXPECT_EQ(jsonNumberAt(record, "server_count"), want.serverCount);
        const auto* stage = jsonAt(record, "stage");
        ASSERT_NE(stage, nullptr);
        // A stage that is not a string reads as empty, which is what a null in the table stands
        // for.
        EXPECT_EQ(stage->is_string() ? std::string(stage->as_string()) : std::string(), want.stage ? want.stage : "");
    }
    // The merged timeline merges again (with a run of its own): the seconds stay whole.
    testsupport::TemporaryFile mergedFile("/tmp/wstally-load-timeline-merged-"), fourth("/tmp/wstally-load-timeline-4-");
    std::ofstream(mergedFile.path()) << merged.out;
    // A single connection to a third server, already closed when this run ends at 1.5 s.
    std::ofstream(fourth.path()) << summaryOf(runWith("ws://127.0.0.1:3/ws", "2026-01-02T03:04:03Z", {{1.0, 1, 1, 0, 0, 0, 1}, {1.5, 0, 1, 0, 0, 1, 1, true}}));
    const auto again = tooltest::runTool({"merge", "--json", "--threshold", "failures<=3", "--threshold", "dropped<=1",
                                          mergedFile.path(), fourth.path()});
    ASSERT_EQ(again.status, 0) << again.err;
    const auto againJson = tooltest::parseJson(again.out);
    const auto* twice = jsonAt(againJson, "timeline");
    // Still four records: the fourth run's end at 1.5 s falls between two seconds and adds none of
    // its own.
    ASSERT_TRUE(twice != nullptr && twice->is_array() && twice->as_array().size() == 4) << again.out;
    // 30 from the first merge and 1 from the fourth run.
    EXPECT_EQ(jsonNumberAt(twice->as_array()[0], "open"), 31);
    // At 2 s the fourth run has ended, but its last server count of 1 is still added to the 31 +
    // 5.
    EXPECT_EQ(jsonNumberAt(twice->as_array()[1], "server_count"), 36 + 1);
    EXPECT_EQ(jsonNumberAt(twice->as_array()[3], "t"), 3.4);
}

TEST(MergeTimelineTest, ASummaryWithoutATimelineMergesWithoutTimeCharts)
{
    testsupport::TemporaryFile first("/tmp/wstally-load-timeline-a-"), second("/tmp/wstally-load-timeline-b-"),
        older("/tmp/wstally-load-timeline-old-"), report("/tmp/wstally-load-timeline-report-");
    std::ofstream(first.path()) << summaryOf(runs[0]);
    std::ofstream(second.path()) << summaryOf(runs[2]);
    auto old = tooltest::parseJson(summaryOf(runs[2]));
    // Makes an older summary by removing the key from a current one. The assertion makes sure
    // there was a timeline to remove; otherwise the second case would test nothing.
    ASSERT_TRUE(old.as_object().erase("timeline"));
    std::ofstream(older.path()) << wsload::jsonText(old);
    const struct {
        const char* name;
        const std::string& other;
        bool charted;
    } cases[] = {{"both with a timeline", second.path(), true}, {"one without", older.path(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases write to the same report path, so the second must replace the charted report
        // of the first. The threshold of 3 covers the 1 + 2 refused connections.
        const auto merged = tooltest::runTool(
            {"merge", "--json", "--threshold", "failures<=3", "--report", report.path(), first.path(), c.other});
        ASSERT_EQ(merged.status, 0) << merged.err;
        const auto json = tooltest::parseJson(merged.out);
        // The totals do not depend on the timeline: 10 + 5 opened in both cases.
        EXPECT_EQ(jsonNumberAt(json, "opened"), 15);
        const auto* timeline = jsonAt(json, "timeline");
        ASSERT_NE(timeline, nullptr);
        // Without a full set of timelines the key stays in the JSON with the value null; it is not
        // left out.
        EXPECT_EQ(timeline->is_array(), c.charted) << merged.out;
        EXPECT_EQ(timeline->is_null(), !c.charted) << merged.out;
        const std::string html = fileText(report.path());
        for (const char* chart : {"data-chart=\"open\"", "data-chart=\"setup\"", "data-chart=\"failures\""})
            EXPECT_EQ(html.find(chart) != std::string::npos, c.charted) << chart;
        // The latency chart is expected in both cases, with or without a timeline.
        EXPECT_NE(html.find("data-chart=\"latency\""), std::string::npos) << html.substr(0, 2000);
    }
}

} // namespace
