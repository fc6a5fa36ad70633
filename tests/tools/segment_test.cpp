// One run from several hosts: --segment's exact shares of the whole, --start-at's common
// start (and a start time already past, which opens nothing), and merge taking the segments
// of one run, each once, and refusing a run that is not whole.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.hpp"
#include "fixture_server.hpp"
#include "report_summary.hpp"
#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "support/temporary.hpp"
#include "tool_process.hpp"
#include "values/wall_time.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;

// The share of each segment 1..N, read back from the command line as each host parses it.
std::vector<wsload::LoadSchedule> segmentsOf(std::vector<std::string> load, int count)
{
    std::vector<wsload::LoadSchedule> shares;
    for (int index = 1; index <= count; ++index) {
        std::vector<std::string> args = load;
        // The segment option follows the load's own options: index 2 of count 3 adds "--segment
        // 2/3", then the URL.
        args.insert(args.end(), {"--segment", std::to_string(index) + "/" + std::to_string(count), "ws://h:1/ws"});
        auto command = wsload::parseCommandLine(args);
        if (!command) {
            // The empty result fails the caller's size check, which ends the test before it
            // indexes a share.
            ADD_FAILURE() << command.error();
            return {};
        }
        shares.push_back(command->load.schedule);
    }
    return shares;
}

TEST(SegmentTest, SharesAreExactAndTheLowestTakeTheRemainder)
{
    // Whole numbers are split with the remainder going one each to the first segments. 10000 over
    // 3 is 3333 each with 1 left, so 3334, 3333, 3333; a rate of 500 is 166 each with 2 left, so
    // 167, 167, 166. With stages the top level is what is compared: 2000 over 3 gives 667, 667,
    // 666.
    const struct Case {
        std::vector<std::string> load;
        int count;
        std::vector<std::int64_t> connections; // each segment's, or with stages its top level
        std::vector<double> rates;             // empty: no rate
    } cases[] = {
        {{"--connections", "10000"}, 1, {10000}, {}},
        {{"--connections", "10000", "--rate", "500"}, 3, {3334, 3333, 3333}, {167, 167, 166}},
        {{"--connections", "10001", "--rate", "501"}, 2, {5001, 5000}, {251, 250}},
        {{"--connections", "100", "--rate", "7"}, 7, {15, 15, 14, 14, 14, 14, 14}, {1, 1, 1, 1, 1, 1, 1}},
        {{"--stages", "1s:1000,1s:10,1s:2000"}, 3, {667, 667, 666}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load.front() + " " + c.load[1] + " over " + std::to_string(c.count));
        const auto shares = segmentsOf(c.load, c.count);
        ASSERT_EQ(shares.size(), static_cast<std::size_t>(c.count));
        // Summed over the segments and compared with the undivided run below, so that a connection
        // lost or doubled by rounding shows even where each peak looks right.
        std::int64_t started = 0;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            EXPECT_EQ(shares[i].peakLevel(), c.connections[i]) << "segment " << i + 1;
            if (!c.rates.empty()) {
                EXPECT_DOUBLE_EQ(shares[i].rate, c.rates[i]) << "segment " << i + 1;
            }
            started += shares[i].connectionsStarted();
        }
        // The same load without --segment, parsed as one run, is the reference the shares have to
        // add up to.
        auto whole = wsload::parseCommandLine([&] {
            std::vector<std::string> args = c.load;
            args.push_back("ws://h:1/ws");
            return args;
        }());
        // Has to stop the test here, because the lines below dereference the result.
        ASSERT_TRUE(whole);
        EXPECT_EQ(started, whole->load.schedule.connectionsStarted());
        // Every stage's level, split the same way: the segments' levels add up to the whole's.
        for (std::size_t stage = 0; stage < whole->load.schedule.stages.size(); ++stage) {
            std::int64_t level = 0;
            for (const auto& share : shares)
                level += share.stages[stage].level;
            EXPECT_EQ(level, whole->load.schedule.stages[stage].level) << "stage " << stage + 1;
        }
    }
    // A segment that would get nothing to open is refused.
    EXPECT_FALSE(wsload::parseCommandLine(std::vector<std::string>{"--connections", "2", "--segment", "3/3", "ws://h:1/ws"}));
    // Segments count from 1, so 0/3 and 4/3 are out of range; the others lack a count, have a
    // count of zero or are not numbers.
    for (const char* bad : {"0/3", "4/3", "3", "1/0", "a/b"})
        EXPECT_FALSE(wsload::parseCommandLine(std::vector<std::string>{"--segment", bad, "ws://h:1/ws"})) << bad;
}

TEST(StartTimeTest, ReadsRfc3339AndUnixSeconds)
{
    // Every accepted text falls within second 1797563045, and the expected values are
    // microseconds, so ".25" adds 250000. Offsets are taken off: 04:04:05+01:00 and 23:04:05-04:00
    // on the day before are both 03:04:05Z. The refused dates have a 29 February in a common year,
    // no seconds, no offset, or an offset hour of one digit.
    const struct {
        const char* text;
        std::optional<std::int64_t> micros;
    } cases[] = {
        {"2026-12-18T03:04:05Z", 1797563045'000000},
        {"2026-12-18t03:04:05.25z", 1797563045'250000},
        {"2026-12-18T04:04:05+01:00", 1797563045'000000},
        {"2026-12-17T23:04:05.000001-04:00", 1797563045'000001},
        {"1797563045", 1797563045'000000},
        {"1797563045.5", 1797563045'500000},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-12-18T03:04Z", std::nullopt},
        {"2026-12-18T03:04:05", std::nullopt},
        {"2026-12-18T03:04:05+1:00", std::nullopt},
        {"tomorrow", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wsload::parseWallTime(c.text), c.micros) << c.text;
    // The text carries three decimals, so anything finer than a millisecond does not survive being
    // written out.
    EXPECT_EQ(wsload::wallTimeText(1797563045'250000), "2026-12-18T03:04:05.250Z");
}

// Three segments started together against one server: each starts within a few ms of the
// start time, and merge gives back the whole run, each segment once.
TEST(SegmentRunTest, ThreeSegmentsStartTogetherAndMergeIntoTheWholeRun)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
    // 1.5 s ahead, to give three processes time to get ready. Dividing and multiplying by 1000
    // drops the part below a millisecond: 1797563045'250678 becomes 1797563045'250000. Without
    // that, the planned_us check below would compare against digits the option's text never
    // carried.
    const std::int64_t startAt = (wsload::wallNowMicros() + 1'500'000) / 1000 * 1000; // as its text has it
    // All three are started before the first is waited for. Waiting inside the first loop would
    // let the common start time pass before the next segment was launched.
    std::vector<tooltest::ToolProcess> tools;
    for (int index = 1; index <= 3; ++index)
        tools.push_back(tooltest::ToolProcess::start(
            {"--segment", std::to_string(index) + "/3", "--start-at", wsload::wallTimeText(startAt), "--connections", "300",
             "--hold", "2500ms", "--json", "--watch=" + url + "/ws-count", url + "/ws"}));
    // Kept until the end of the test, because the merges below read these files by path. Through
    // unique_ptr, a growing vector moves only the pointers and the file objects stay where they
    // are.
    std::vector<std::unique_ptr<testsupport::TemporaryFile>> files;
    std::vector<boost::json::value> segments;
    for (auto& tool : tools) {
        const auto run = tool.wait(30s);
        ASSERT_FALSE(run.timedOut);
        ASSERT_EQ(run.status, 0) << run.err;
        files.push_back(std::make_unique<testsupport::TemporaryFile>("/tmp/wstally-load-segment-"));
        // The output is saved unchanged, since a segment's --json output is exactly what merge
        // takes as input.
        ASSERT_TRUE(tooltest::writeFile(files.back()->path(), run.out));
        segments.push_back(tooltest::parseJson(run.out));
    }
    std::vector<double> starts;
    for (const auto& segment : segments) {
        // The three processes are given no run id, yet have to agree on one, as merge uses it to
        // tell whether segments belong together.
        EXPECT_EQ(tooltest::jsonAt(segment, "run.run_id")->as_string(), tooltest::jsonAt(segments[0], "run.run_id")->as_string());
        EXPECT_EQ(jsonNumberAt(segment, "run.start.planned_us"), static_cast<double>(startAt));
        // A missing value turns into -1 and so fails the lower bound instead of passing as
        // punctual.
        const double late = jsonNumberAt(segment, "run.start.late_ms").value_or(-1);
        EXPECT_GE(late, 0);
        EXPECT_LT(late, 20) << "started late";
        starts.push_back(jsonNumberAt(segment, "run.start.actual_us").value_or(0));
        // Each segment records both sizes: 300 for the whole run and 100 for its own third.
        EXPECT_EQ(jsonNumberAt(segment, "run.segment.target"), 300);
        EXPECT_EQ(jsonNumberAt(segment, "target"), 100);
    }
    // These are microseconds, so the limit is 20 ms between the first and the last segment to
    // start.
    EXPECT_LT(*std::max_element(starts.begin(), starts.end()) - *std::min_element(starts.begin(), starts.end()), 20'000)
        << "the segments started apart";

    const auto merged = tooltest::runTool({"merge", "--json", files[0]->path(), files[1]->path(), files[2]->path()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto json = tooltest::parseJson(merged.out);
    // These are counts of separate connections, so the merged value is the plain sum, as in 100 +
    // 100 + 100 = 300 for target.
    for (const char* key : {"target", "connections", "opened", "close.echo", "histograms.handshake.count"})
        EXPECT_EQ(jsonNumberAt(json, key), *jsonNumberAt(segments[0], key) + *jsonNumberAt(segments[1], key) +
                                               *jsonNumberAt(segments[2], key))
            << key;
    EXPECT_EQ(jsonNumberAt(json, "connections"), 300);
    // Not a sum, unlike the keys above: the segments all watch the same server, which holds
    // everyone's connections. Adding three readings of 300 would give 900.
    EXPECT_EQ(jsonNumberAt(json, "server_count"), 300) << merged.out;
    EXPECT_EQ(jsonNumberAt(json, "server_count_at.open"), 300) << merged.out;
    // One entry for each merged segment. The null check has to come first, as jsonAt gives null
    // for a path that is not there.
    const auto* starts_ = tooltest::jsonAt(json, "run.segments");
    ASSERT_TRUE(starts_ != nullptr && starts_->is_array() && starts_->as_array().size() == 3) << merged.out;
    // The timelines line up on the planned start: second 1's record is the sum of the
    // segments' records of second 1 (all holding then).
    const auto recordAt = [](const boost::json::value& run, int second) -> const boost::json::value* {
        // The cast cuts off the fraction, so a record at 1.02 counts as second 1, and the first
        // match is taken. Without a match the result is null, which the callers assert on before
        // they dereference it.
        for (const auto& record : tooltest::jsonAt(run, "timeline")->as_array())
            if (static_cast<int>(*jsonNumberAt(record, "t")) == second)
                return &record;
        return nullptr;
    };
    double open = 0;
    for (const auto& segment : segments) {
        const auto* record = recordAt(segment, 1);
        ASSERT_NE(record, nullptr);
        open += jsonNumberAt(*record, "open").value_or(0);
    }
    ASSERT_NE(recordAt(json, 1), nullptr);
    EXPECT_EQ(jsonNumberAt(*recordAt(json, 1), "open"), open);
    // A second after the start each segment has its 100 open, well inside the hold of 2.5 s.
    EXPECT_EQ(open, 300);

    // Not whole, or not one run: refused, saying which.
    testsupport::TemporaryFile twice("/tmp/wstally-load-segment-twice-"), other("/tmp/wstally-load-segment-other-");
    std::string again = tooltest::fileText(files[0]->path());
    // The 8 characters matched are put back with "another-" after them, so host "a" becomes
    // "another-a". The file is then still segment 1 of the same run, but no longer an identical
    // copy. If the key were missing, replace would throw.
    again.replace(again.find("\"host\":\""), 8, "\"host\":\"another-");
    ASSERT_TRUE(tooltest::writeFile(twice.path(), again));
    std::string ofAnother = tooltest::fileText(files[1]->path());
    // Swaps one letter in the 14 characters matched, so "run-" becomes "xun-" and segment 2 now
    // claims a different run, with everything else as it was.
    ofAnother.replace(ofAnother.find("\"run_id\":\"run-"), 14, "\"run_id\":\"xun-");
    ASSERT_TRUE(tooltest::writeFile(other.path(), ofAnother));
    // In turn: segment 2 left out, segment 1 given twice under two host names, and a segment 2
    // with a foreign run id. The message has to name the segment or the files concerned.
    const struct {
        std::vector<std::string> inputs;
        std::string said;
    } refused[] = {
        {{files[0]->path(), files[2]->path()}, "segment 2 of 3 of run "},
        {{files[0]->path(), files[1]->path(), files[2]->path(), twice.path()},
         files[0]->path() + " and " + twice.path() + " are both segment 1 of 3"},
        {{files[0]->path(), other.path(), files[2]->path()}, other.path() + " is a segment of run xun-"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const auto run = tooltest::runTool(args);
        // A refusal has its own status, and stdout stays empty so that a partial merge cannot be
        // mistaken for a result.
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// A start time that has passed by the time the run is ready opens nothing: status 3.
TEST(SegmentRunTest, AStartTimeInThePastOpensNothing)
{
    tooltest::FixtureServer server;
    // Two seconds back, so the time has already passed when the tool is launched, however fast it
    // gets ready.
    const auto run = tooltest::runTool({"--start-at", wsload::wallTimeText(wsload::wallNowMicros() - 2'000'000),
                                        "--connections", "20", "--hold", "1s", server.url()});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("had passed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was opened"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // The server's own record backs up the message: not one request reached it.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
