// The exit status as CI reads it: the default verdict and --threshold against real servers
// that behave, that are killed while connections are held, and that answer wrongly; a
// status of its own for each way a run ends; the defaults a threshold leaves in place.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "cli/threshold.hpp"
#include "count_reader.hpp"
#include "fixture_server.hpp"
#include "summary_json.hpp"
#include "support/loopback_listener.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;

// Runs wstally-load as a child process and checks its exit status, standard error and summary
// against what each case expects. In the two table-driven tests a row chooses the server and the
// options, and the body starts that server, builds the command line, disturbs the run if the row
// asks for it, then waits for the tool before reading its output. A disturbance waits for
// something seen on the server's side, such as a count of 100 or a first close frame, so that it
// lands in the intended phase. The remaining tests check how default thresholds combine with given
// ones, by direct call and through merge, and how the text summary prints them.
enum class Server { healthy, killedWhileHeld, wrongAccept, neverEchoes, nobody };

// One row of the server-driven table. Rows are brace-initialized by position, so a new field
// belongs at the end or every row has to change.
struct VerdictCase {
    const char* name;
    Server server;
    std::vector<std::string> options; // added to the base run of 100 connections
    int status;
    std::vector<std::pair<const char*, std::optional<double>>> figures; // JSON path and value (nullopt: null)
    // Matching is by substring, so a row needs only the telling part of the message, while ""
    // demands that nothing at all was written.
    const char* error;                // on standard error, "" for nothing
};

// All 100 connections dropped read as 100 or as 100.0%, by the threshold's unit: dropped<=100
// passes and dropped<50% fails. The miss is expected as "dropped<50%" although the row gives it
// with spaces, so messages show the threshold in its compact form. A limit of 0.001ms is one
// microsecond, too short for a real handshake, which makes that row fail dependably.
const VerdictCase verdictCases[] = {
    {"healthy server passes the defaults", Server::healthy, {}, 0, {{"dropped", 0}, {"opened", 100}}, ""},
    {"every connection dropped fails the defaults", Server::killedWhileHeld, {}, 1, {{"dropped", 100}},
     "dropped==0 (100): dropped:"},
    {"drops allowed by a threshold", Server::killedWhileHeld, {"--threshold", "dropped<=100"}, 0, {{"dropped", 100}}, ""},
    {"drops over a percentage", Server::killedWhileHeld, {"--threshold", "dropped < 50%"}, 1, {{"dropped", 100}},
     "dropped<50% (100.0%)"},
    {"latency threshold missed", Server::healthy, {"--threshold", "handshake_max<0.001ms"}, 1, {{"failed", 0}},
     "handshake_max<0.001ms"},
    {"latency threshold met", Server::healthy, {"--threshold", "handshake_p99<=60s", "--threshold", "failures==0"}, 0,
     {{"failed", 0}}, ""},
    {"wrong accept value fails every handshake", Server::wrongAccept, {}, 1,
     {{"failures.bad_handshake", 100}, {"opened", 0}}, "wrong Sec-WebSocket-Accept value"},
    {"more latency figures met", Server::healthy,
     {"--threshold", "handshake_p95<=60s", "--threshold", "handshake_mean<=60s", "--threshold", "handshake_min<=60s"}, 0,
     {{"opened", 100}}, ""},
    // Its closes are given up, not ended without an echo: only unanswered counts both.
    {"close frames the server never answers", Server::neverEchoes,
     {"--close-timeout", "300ms", "--threshold", "no_echo<=0%", "--threshold", "unanswered<=0%"}, 1,
     {{"close.gave_up", 100}, {"close.no_echo", 0}}, "failed unanswered<=0% (100.0%)"},
    {"nothing connected has no latency", Server::nobody, {"--threshold", "handshake_p99<50ms"}, 1,
     {{"latency_ms.p50", std::nullopt}, {"latency_ms.max", std::nullopt}, {"time_to_reach_s", std::nullopt},
      {"setup_rate", std::nullopt}},
     "handshake_p99<50ms (n/a)"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures; without it the struct would be dumped as bytes.
void PrintTo(const VerdictCase& c, std::ostream* out)
{
    *out << c.name;
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

// The server variables are declared ahead of the branches that fill them, so whichever one is
// started lives until the tool has ended and its output is checked.
TEST_P(VerdictTest, ExitStatusFollowsTheThresholds)
{
    const VerdictCase& c = GetParam();
    testsupport::ServerProcess wstally;
    std::optional<tooltest::FixtureServer> fixture;
    // This URL survives only for Server::nobody: the port was just found free, so connections to
    // it are refused. The other choices overwrite it below.
    std::string url = "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws";
    if (c.server == Server::healthy || c.server == Server::killedWhileHeld) {
        wstally = testsupport::ServerProcess::start();
        ASSERT_TRUE(wstally.running());
        url = "ws://127.0.0.1:" + std::to_string(wstally.port()) + "/ws";
    } else if (c.server == Server::wrongAccept) {
        // The accept value is fixed instead of being derived from the client's key, so the reply
        // is a 101 that still fails the handshake check, and all 100 count as bad_handshake with
        // none opened.
        fixture.emplace(tooltest::answering(tooltest::switchingProtocols("AAAAAAAAAAAAAAAAAAAAAAAAAAA=")));
        url = fixture->url();
    } else if (c.server == Server::neverEchoes) {
        fixture.emplace(tooltest::neverEchoing());
        url = fixture->url();
    }
    std::vector<std::string> args = c.options;
    // Long enough a hold that a count (once a second) and the kill both fall within it.
    args.insert(args.end(), {"--connections", "100", "--hold", "2500ms", "--json", url});
    // Started only once the server is up and its URL known; from here the 2.5 s hold limits how
    // long the steps below may take.
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(args);
    if (c.server == Server::killedWhileHeld) {
        // Killing the server before it counts all 100 would turn some of the expected drops into
        // failed handshakes, and the row's figure of 100 dropped would not hold.
        tooltest::CountReader counts(wstally.port());
        ASSERT_EQ(counts.waitFor(100, 10s), 100);
        wstally.kill();
    }
    const auto run = tool.wait(20s);
    // A run killed for outliving its 20 s has status 137 (128 + 9) and perhaps half a summary, so
    // the checks after this would only mislead.
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    const auto json = tooltest::parseJson(run.out);
    for (const auto& [path, value] : c.figures) {
        // A null pointer means that the path is absent, which differs from a JSON null: a figure
        // without a value must still appear in the summary, as null.
        const auto* at = tooltest::jsonAt(json, path);
        ASSERT_NE(at, nullptr) << path;
        // The comparison is between two optionals, so a member that exists but holds no number
        // fails too instead of passing as 0.
        if (value)
            EXPECT_EQ(jsonNumberAt(json, path), value) << path << " in " << run.out;
        else
            EXPECT_TRUE(at->is_null()) << path << " in " << run.out;
    }
    // The rows use only status 0 and 1, and the verdict in the JSON has to agree with it. The text
    // is matched as printed, without a space after the colon.
    EXPECT_NE(run.out.find(c.status == 0 ? "\"verdict\":\"passed\"" : "\"verdict\":\"failed\""), std::string::npos);
    if (*c.error == '\0')
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
}

// GoogleTest wants parameter names that are unique and free of spaces and punctuation, so caseName
// converts the row's name; two rows must not end up with the same one.
INSTANTIATE_TEST_SUITE_P(Servers, VerdictTest, ::testing::ValuesIn(verdictCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// What is done to the tool while it runs. The first three signals wait for all 20 connections to
// be open; interruptTwice adds a second SIGINT once a close frame has been seen, and
// interruptClosing sends its only one at that point.
enum class Action { none, interrupt, terminate, interruptTwice, interruptClosing };

// One row of the outcome table. Its arguments follow the common "--connections 20 --json", and the
// placeholders stand for URLs and ports known only when the test runs.
struct StatusCase {
    const char* name;
    // "{url}": a fixture server that echoes closes, "{silent}": one that never does,
    // "{refused}": a URL whose port nobody listens on, "{closed}": that port, "{busy}": a port
    // already listened on
    std::vector<std::string> args;
    Action action; // once the fixture holds every connection
    // A signal's status is 128 plus its number: 130 for SIGINT (2) and 143 for SIGTERM (15).
    int status;
    const char* error;            // on standard error
    // Null in rows that leave it out, and then the phase is not checked. Only a signal sent after
    // a close frame has a phase certain enough to name.
    const char* during = nullptr; // the phase an interrupted run names in its JSON
};

// With 20 refused connections the defaults show 0.0% connected and 20 failures, so relaxing both
// of those metrics is what it takes to reach status 0; dropped==0 still applies and holds, as
// nothing was open to drop. /dev/full can be opened but refuses the data, so that report fails at
// the end of the run with 3, while a path that cannot be created is turned down with 2.
const StatusCase statusCases[] = {
    {"every threshold passed", {"--hold", "0", "{url}"}, Action::none, 0, ""},
    {"a threshold failed", {"--hold", "0", "--threshold", "handshake_max<0.001ms", "{url}"}, Action::none, 1,
     "failed handshake_max<0.001ms"},
    {"a threshold on another metric keeps the defaults", {"--threshold", "dropped<=0", "{refused}"}, Action::none, 1,
     "failed connections==100% (0.0%), failures==0 (20)"},
    {"naming a default's metric relaxes it",
     {"--threshold", "failures<=100%", "--threshold", "connections>=0%", "{refused}"}, Action::none, 0, ""},
    {"bad command line", {"--connections", "many", "{url}"}, Action::none, 2, "invalid value \"many\""},
    {"report that cannot be created", {"--report", "/nonexistent/dir/r.html", "{url}"}, Action::none, 2,
     "cannot write report /nonexistent/dir/r.html"},
    {"host that does not resolve", {"ws://no-such-host.invalid/ws"}, Action::none, 3, "cannot resolve host"},
    {"TLS set-up failed", {"--ca", "/nonexistent/ca.pem", "wss://127.0.0.1:{closed}/ws"}, Action::none, 3,
     "cannot load trusted certificates"},
    {"metrics address taken", {"--metrics", "127.0.0.1:{busy}", "{url}"}, Action::none, 3, "cannot listen on"},
    {"report not written after the run", {"--hold", "0", "--report", "/dev/full", "{url}"}, Action::none, 3,
     "cannot write report /dev/full"},
    // Sent as the server holds every connection, which the run may not have read yet: the
    // phase it names is the hold or the opening.
    {"SIGINT while holding", {"{url}"}, Action::interrupt, 130, "interrupted by SIGINT d|w"},
    {"SIGTERM while holding", {"{url}"}, Action::terminate, 143, "interrupted by SIGTERM d|w"},
    {"interrupted and a threshold failed", {"--threshold", "handshake_max<0.001ms", "{url}"}, Action::interrupt, 130,
     "interrupted by SIGINT d|w"},
    {"SIGINT in the closing after the hold", {"--hold", "200ms", "--close-timeout", "1s", "{silent}"},
     Action::interruptClosing, 130, "interrupted by SIGINT during the closing\n", "closing"},
    {"a second SIGINT while closing", {"--close-timeout", "10s", "{silent}"}, Action::interruptTwice, 130,
     ", then aborted by a second interrupt during the closing: "},
};

void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

// Each row gets both fixtures and the busy listener whether it uses them or not, which keeps the
// placeholder table the same for all rows.
TEST_P(StatusTest, EachOutcomeHasItsOwnExitStatus)
{
    const StatusCase& c = GetParam();
    tooltest::FixtureServer echoing;
    tooltest::FixtureServer silent(tooltest::neverEchoing());
    testsupport::LoopbackListener busy;
    // Picked after the fixtures and the busy listener have been set up, so that it does not
    // coincide with a port they hold.
    const std::string closed = std::to_string(testsupport::pickFreePort());
    const std::pair<std::string, std::string> placeholders[] = {
        {"{url}", echoing.url()},
        {"{silent}", silent.url()},
        {"{refused}", "ws://127.0.0.1:" + closed + "/ws"},
        {"{closed}", closed},
        {"{busy}", std::to_string(busy.port())}};
    std::vector<std::string> args = {"--connections", "20", "--json"};
    // Taken by value because the placeholder is replaced inside it, while the table row is const
    // and must stay as it is.
    for (std::string arg : c.args) {
        for (const auto& [name, value] : placeholders)
            if (auto at = arg.find(name); at != std::string::npos)
                arg.replace(at, name.size(), value);
        args.push_back(arg);
    }
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(args);
    if (c.action == Action::interruptClosing) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The row holds for 200 ms, then waits up to 1 s for echoes that never come. Polling every
        // 10 ms notices the first close frame early in that second, leaving most of it for the
        // signal to arrive.
        while (silent.closeFrames() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // The loop also ends at its deadline, so this tells a closing that began from one that
        // never did.
        ASSERT_GT(silent.closeFrames(), 0u);
        tool.sendSignal(SIGINT);
    } else if (c.action != Action::none) {
        // The fixture waited on must be the one the row's URL names: interruptTwice connects to
        // {silent}, the other rows that get here to {url}.
        ASSERT_TRUE((c.action == Action::interruptTwice ? silent : echoing).waitOpen(20, 10s));
        tool.sendSignal(c.action == Action::terminate ? SIGTERM : SIGINT);
        if (c.action == Action::interruptTwice) {
            // Once the closing is under way (a second signal sent at once could merge with the first).
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // A close frame shows that the closing has begun, and with no echo coming the row's 10
            // s close timeout keeps it going while the second signal is sent.
            while (silent.closeFrames() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_GT(silent.closeFrames(), 0u);
            tool.sendSignal(SIGINT);
        }
    }
    const auto run = tool.wait(15s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    // "d|w": "during the ..." or "while ...", as the phase is.
    const std::string error = c.error;
    // Three ways to match: nothing at all, either of two phases, or a plain substring. For " d|w"
    // the last three characters are cut and the space stays, so "interrupted by SIGINT d|w" is
    // tried as "interrupted by SIGINT during the hold" and "interrupted by SIGINT while opening".
    if (error.empty())
        EXPECT_EQ(run.err, "");
    else if (error.ends_with(" d|w"))
        EXPECT_TRUE(run.err.find(error.substr(0, error.size() - 3) + "during the hold\n") != std::string::npos ||
                    run.err.find(error.substr(0, error.size() - 3) + "while opening\n") != std::string::npos)
            << run.err;
    else
        EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
    // Keeps the messages short: 20 connections failing alike must not produce 20 lines.
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    // Statuses 2 and 3 mean that the run was refused, could not be set up or could not be
    // reported, so these rows are not held to a summary.
    if (c.status == 2 || c.status == 3)
        return;
    const auto json = tooltest::parseJson(run.out);
    const auto* verdict = tooltest::jsonAt(json, "verdict");
    ASSERT_NE(verdict, nullptr) << run.out;
    // An interrupted run, with status 130 or 143, must say "failed" even when it misses no
    // threshold.
    EXPECT_EQ(verdict->as_string(), c.status == 0 ? "passed" : "failed");
    const bool interrupted = c.action != Action::none;
    EXPECT_NE(run.out.find(interrupted ? "\"interrupted\":true," : "\"interrupted\":false,"), std::string::npos);
    if (c.during != nullptr) {
        const auto* during = tooltest::jsonAt(json, "interrupted_during");
        ASSERT_TRUE(during != nullptr && during->is_string()) << run.out;
        EXPECT_EQ(during->as_string(), c.during);
    }
    const bool aborted = c.action == Action::interruptTwice;
    EXPECT_NE(run.out.find(aborted ? "\"aborted\":true," : "\"aborted\":false,"), std::string::npos);
    // An aborted closing leaves the connections it had open or in flight (as its workers last
    // reported them, which may be before their handshakes ended) out of every bucket, counted as missing.
    EXPECT_EQ(jsonNumberAt(json, "missing").value_or(-1) > 0, aborted) << run.out;
    // Every started connection must end in exactly one of these buckets. With all 20 refused,
    // failed is 20 and the rest are 0, which matches 20 started; a connection counted twice or
    // lost breaks the sum.
    EXPECT_EQ(jsonNumberAt(json, "dropped").value_or(0) + jsonNumberAt(json, "close.closed").value_or(0) +
                  jsonNumberAt(json, "failed").value_or(0) + jsonNumberAt(json, "cancelled").value_or(0) +
                  jsonNumberAt(json, "missing").value_or(0),
              jsonNumberAt(json, "started"))
        << run.out;
    // Workers cut short by a second interrupt did as they were told, so the summary must not list
    // them as problems.
    if (aborted) {
        const auto* problems = tooltest::jsonAt(json, "worker_problems");
        ASSERT_TRUE(problems != nullptr && problems->is_array());
        EXPECT_TRUE(problems->as_array().empty()) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StatusTest, ::testing::ValuesIn(statusCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

struct DefaultsCase {
    std::vector<const char*> given;
    std::vector<const char*> judgedBy;
};

// Given thresholds come first in their own order, then the defaults whose metric none of them
// names, in the order connections, failures, dropped. Naming connections and failures leaves only
// dropped==0, while refused<=5 names no default's metric and leaves all three.
TEST(DefaultThresholdTest, EachDefaultStaysUnlessItsMetricIsNamed)
{
    const DefaultsCase cases[] = {
        {{}, {"connections==100%", "failures==0", "dropped==0"}},
        {{"handshake_p99<50ms"}, {"handshake_p99<50ms", "connections==100%", "failures==0", "dropped==0"}},
        {{"dropped<=10"}, {"dropped<=10", "connections==100%", "failures==0"}},
        {{"connections>=99%", "failures<1%"}, {"connections>=99%", "failures<1%", "dropped==0"}},
        {{"refused<=5"}, {"refused<=5", "connections==100%", "failures==0", "dropped==0"}},
        {{"dropped<=1", "dropped>=0"}, {"dropped<=1", "dropped>=0", "connections==100%", "failures==0"}},
    };
    for (const DefaultsCase& c : cases) {
        std::vector<wsload::Threshold> given;
        std::string trace;
        for (const char* text : c.given) {
            given.push_back(*wsload::parseThreshold(text));
            trace += std::string(text) + " ";
        }
        // These rows have no name, so a failure is identified by the thresholds given, and by an
        // empty trace for the row without any.
        SCOPED_TRACE(trace);
        std::vector<std::string> judgedBy;
        for (const wsload::Threshold& threshold : wsload::thresholdsWithDefaults(given))
            judgedBy.push_back(threshold.text);
        EXPECT_EQ(judgedBy, std::vector<std::string>(c.judgedBy.begin(), c.judgedBy.end()));
    }
}

// The first run's JSON summary is fed to merge, which has to apply the same rule: dropped<=0 takes
// the place of dropped==0 alone, so the other two defaults still fail the merged result.
TEST(DefaultThresholdTest, MergeKeepsTheDefaultsAThresholdLeaves)
{
    const auto refused = tooltest::runTool(
        {"--connections", "5", "--json", "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws"});
    ASSERT_EQ(refused.status, 1) << refused.err;
    // The process ID keeps test processes running side by side from overwriting each other's file.
    const std::string path = "/tmp/wstally-load-refused-" + std::to_string(::getpid()) + ".json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // merge opens the file.
    std::ofstream(path) << refused.out;
    const auto merged = tooltest::runTool({"merge", "--threshold", "dropped<=0", path});
    std::remove(path.c_str());
    EXPECT_EQ(merged.status, 1) << merged.out;
    EXPECT_NE(merged.out.find("FAILED  connections==100%"), std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find("FAILED  failures==0  (5)"), std::string::npos) << merged.out;
}

// Five refused connections give failures of 5, which meets failures<=5, and opened of 0, which
// misses opened>=1; one miss is enough for a FAILED verdict.
TEST(VerdictTextTest, EachThresholdIsShownPassedOrFailed)
{
    const auto run = tooltest::runTool({"--connections", "5", "--threshold", "failures<=5", "--threshold", "opened>=1",
                                        "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("thresholds   passed  failures<=5  (5)\n"), std::string::npos) << run.out;
    // Only the first threshold carries the label; later ones are indented to line up, so the
    // spaces are part of what is checked.
    EXPECT_NE(run.out.find("               FAILED  opened>=1  (0)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("handshake    n/a (no sample)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  verdict      FAILED\n"), std::string::npos) << run.out;
}

} // namespace
