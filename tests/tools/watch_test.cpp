// "wstally-load watch" as operators leave it running: a timestamped line a second with each
// server's count, the total over the servers that answer and how many they are; servers
// down at the start or going away shown as down and retried; URLs that are not count
// endpoints called errors; --json objects.
#include <signal.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "count_reader.hpp"
#include "fixture_server.hpp"
#include "summary_json.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::ServerProcess;

// Runs the watch command against real servers, stopped or killed ones and scripted fixtures, and
// checks what it prints and the status it ends with. Each test first opens the connections to be
// counted, then lets watch run for a limited time with --for, splits its output into lines here
// and compares them with the expected counts, totals and servers up. The time limits lie 100 ms
// past a whole second where a test counts several lines, and faults are timed to fall between two
// lines. A server that is down leaves the exit status at 0, while a URL that proves not to be a
// count endpoint makes it 1.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text closed by a newline becomes a line: "a\nb" yields just "a", so a line cut off at
    // the end of the run is not counted.
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Anchored at the start and ending in the space before the first URL. Seconds may begin with 6,
// which lets a leap second such as 23:59:60 through.
const std::regex timestamp("^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z ");

TEST(WatchTest, PrintsATimestampEachCountTheTotalAndTheServersUp)
{
    ServerProcess first = ServerProcess::start();
    ServerProcess second = ServerProcess::start();
    ASSERT_TRUE(first.running() && second.running());
    // Both sets of sockets have to stay open until the run is over, as each line is expected to
    // show 3 and 2.
    auto held = tooltest::openWebSockets(first.port(), 3);
    auto moreHeld = tooltest::openWebSockets(second.port(), 2);
    const std::string a = "ws://127.0.0.1:" + std::to_string(first.port()) + "/ws-count";
    const std::string b = "ws://127.0.0.1:" + std::to_string(second.port()) + "/ws-count";

    // The path may be left out: /ws-count is the default, and shown.
    const auto run = tooltest::runTool({"watch", "--for", "2100ms", a, "ws://127.0.0.1:" + std::to_string(second.port())});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = linesOf(run.out);
    // Lines come at 1 s and 2 s; the extra 100 ms lets the second one out before watch ends.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_search(line, timestamp)) << line;
        // The total is 3 + 2 = 5. Servers appear in the order of the arguments, and the second one
        // with /ws-count although it was given without a path.
        EXPECT_TRUE(line.ends_with(" " + a + "=3 " + b + "=2 total=5 up=2/2")) << line;
    }
}

// When the doomed server is killed: before watch starts, so it is never reached, or after its
// count has been shown once.
enum class Fault { downFromTheStart, killedWhileWatched };

struct DownCase {
    const char* name;
    Fault fault;
};

const DownCase downCases[] = {{"down from the start", Fault::downFromTheStart},
                              {"killed while watched", Fault::killedWhileWatched}};

void PrintTo(const DownCase& c, std::ostream* out)
{
    *out << c.name;
}

class WatchDownTest : public ::testing::TestWithParam<DownCase> {};

// Both faults must end in the same last line, with the healthy server's 4 as the whole total; only
// the server killed midway also has a first line with both counts.
TEST_P(WatchDownTest, AServerDownIsShownWithHowLongAndLeftOutOfTheTotal)
{
    ServerProcess healthy = ServerProcess::start();
    ServerProcess doomed = ServerProcess::start();
    ASSERT_TRUE(healthy.running() && doomed.running());
    auto held = tooltest::openWebSockets(healthy.port(), 4);
    auto doomedHeld = tooltest::openWebSockets(doomed.port(), 3);
    // Read before the kill, since the URL is needed afterwards in either case.
    const std::uint16_t doomedPort = doomed.port();
    if (GetParam().fault == Fault::downFromTheStart)
        doomed.kill();
    const std::string a = "ws://127.0.0.1:" + std::to_string(healthy.port()) + "/ws-count";
    const std::string b = "ws://127.0.0.1:" + std::to_string(doomedPort) + "/ws-count";
    tooltest::ToolProcess tool = tooltest::ToolProcess::start({"watch", "--for", "4100ms", a, b});
    if (GetParam().fault == Fault::killedWhileWatched) {
        // At 1.5 s the line of the first second is out and that of the next is not, so the first
        // still shows 4 + 3 = 7 and later ones can show the loss.
        std::this_thread::sleep_for(1500ms);
        doomed.kill();
    }
    const auto run = tool.wait(15s);
    ASSERT_FALSE(run.timedOut);
    // Losing a server is something watch reports, not a failure of its own, so the status stays 0
    // and the remaining lines keep coming.
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    if (GetParam().fault == Fault::killedWhileWatched) {
        EXPECT_TRUE(lines[0].ends_with(a + "=4 " + b + "=3 total=7 up=2/2")) << lines[0];
    }
    // Down for up to 4 seconds by the last line, counted from the loss (or the start).
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(" " + b + "=down\\([0-4]s\\) total=4 up=1/2$"))) << lines.back();
    // The healthy server's count must not suffer from the other one's loss or from the attempts to
    // reach it again.
    EXPECT_NE(lines.back().find(a + "=4 "), std::string::npos) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Faults, WatchDownTest, ::testing::ValuesIn(downCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// A server that goes silent without closing (its host stopped, a link down: the TCP
// connection stays and nothing comes) is down once 3 s pass without a count, not shown at
// its last count for ever.
TEST(WatchSilentTest, AServerThatStopsCountingIsDownAfterThreeSeconds)
{
    // Two servers again, so that the silent one can be told apart from a watch that has itself
    // stalled.
    ServerProcess healthy = ServerProcess::start();
    ServerProcess silent = ServerProcess::start();
    ASSERT_TRUE(healthy.running() && silent.running());
    auto held = tooltest::openWebSockets(healthy.port(), 4);
    auto silentHeld = tooltest::openWebSockets(silent.port(), 3);
    const std::string a = "ws://127.0.0.1:" + std::to_string(healthy.port()) + "/ws-count";
    const std::string b = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws-count";
    tooltest::ToolProcess tool = tooltest::ToolProcess::start({"watch", "--for", "6100ms", "--timeout", "1s", a, b});
    std::this_thread::sleep_for(1500ms);
    // SIGSTOP freezes the process but leaves its sockets open, so watch sees no end of stream or
    // reset and has only the lack of counts to go by.
    ASSERT_EQ(::kill(silent.pid(), SIGSTOP), 0);
    // The server stays frozen until watch has ended and is resumed before any check can leave the
    // test, so it is not left stopped after a failure.
    const auto run = tool.wait(15s);
    ::kill(silent.pid(), SIGCONT);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = linesOf(run.out);
    // The last count arrives between 0.5 and 1.5 s, so the server is taken as down between 3.5 and
    // 4.5 s; at the sixth line that was 1.5 to 2.5 s ago, which is why 0 to 2 seconds are accepted
    // below.
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_TRUE(lines[0].ends_with(a + "=4 " + b + "=3 total=7 up=2/2")) << lines[0];
    // Stopped at 1.5 s after a count at most 1 s old: down by 4.5 s, so in the last line.
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(" " + b + "=down\\([0-2]s\\) total=4 up=1/2$"))) << run.out;
}

// One row for a URL that can be reached but gives no counts. An empty path selects the fixture,
// and firstMessage matters only there.
struct WrongEndpointCase {
    const char* name;
    const char* path;          // on a real wstally; "" for the fixture
    const char* firstMessage;  // the fixture's first frame after its 101
    std::vector<std::string> options;
    const char* complaint;
};

// The fixture's frame is written out by hand: 0x81 is a final text frame and 0x05 the length of
// "hello". A hex escape takes in every hex digit after it, so this works because "h" is not one; a
// text starting with a digit or a to f would need a split literal.
const WrongEndpointCase wrongEndpoints[] = {
    {"path that refuses the upgrade", "/nowhere", "", {"--for", "1600ms", "--timeout", "400ms"},
     "not a count endpoint: server answered \"HTTP/1.1 404"},
    {"load endpoint that never sends a count", "/ws", "", {"--for", "1600ms", "--timeout", "400ms"},
     "not a count endpoint: upgraded, but no {\"count\":N} within 0.400 s (is the path /ws-count?)"},
    // A count endpoint counts at once, so silence is wrong after 2 s, not the 5 s connect limit.
    {"load endpoint silent for two seconds", "/ws", "", {"--for", "3s"},
     "not a count endpoint: upgraded, but no {\"count\":N} within 2.000 s (is the path /ws-count?)"},
    {"load endpoint still silent when watch ends", "/ws", "", {"--for", "1s"},
     "not a count endpoint: upgraded, but no {\"count\":N} before the end (is the path /ws-count?)"},
    {"first message not a count", "", "\x81\x05hello", {"--for", "1600ms", "--timeout", "400ms"},
     "not a count endpoint: the first message was \"hello\""},
};

void PrintTo(const WrongEndpointCase& c, std::ostream* out)
{
    *out << c.name;
}

class WatchWrongEndpointTest : public ::testing::TestWithParam<WrongEndpointCase> {};

TEST_P(WatchWrongEndpointTest, IsAnErrorThatSaysSo)
{
    const WrongEndpointCase& c = GetParam();
    // Started for the fixture's row too, where it goes unused, so that all rows share one body.
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    // The handler captures its own copy of this string. Built from a C string, it ends at the
    // first zero byte, so a frame containing one could not be passed this way.
    const std::string message = c.firstMessage;
    // The reply uses the accept value handed to the handler, so the handshake succeeds and only
    // the message after it is wrong.
    tooltest::FixtureServer fixture({[message](const std::string& accept, const std::string&) {
                                         return tooltest::switchingProtocols(accept) + message;
                                     },
                                     {}, false});
    const std::string url = *c.path != '\0' ? "ws://127.0.0.1:" + std::to_string(server.port()) + c.path
                                            : fixture.url("/ws-count");
    std::vector<std::string> args{"watch"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(url);
    const auto run = tooltest::runTool(args);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    // A run of 1.6 s with a 400 ms timeout has room for several complaints, yet the same one must
    // be printed a single time.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "said once: " << run.err;
    // The last line agrees with the exit status.
    EXPECT_TRUE(run.out.ends_with("=error total=0 up=0/1\n")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Endpoints, WatchWrongEndpointTest, ::testing::ValuesIn(wrongEndpoints),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// How far the server gets within the second: no reply to the upgrade, an upgrade without counts,
// or counts.
enum class Answer { none, loadEndpoint, countEndpoint };

struct JsonErrorCase {
    const char* name;
    Answer answer;
    int status;
    const char* error; // in the server's "error", "" for no "error" (it counted)
};

// A server that has not replied may only be slow, so it is described as waiting and the status
// stays 0. One that has upgraded and sent no count is already called wrong when the run ends, with
// status 1.
const JsonErrorCase jsonErrorCases[] = {
    {"no answer to the upgrade yet", Answer::none, 0, "waiting for 127.0.0.1:"},
    {"load endpoint", Answer::loadEndpoint, 1, "not a count endpoint: upgraded, but no {\"count\":N} before the end"},
    {"count endpoint", Answer::countEndpoint, 0, ""},
};

void PrintTo(const JsonErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

class WatchJsonErrorTest : public ::testing::TestWithParam<JsonErrorCase> {};

// Watch ends after 1 s, before the connect limit (5 s) and the first count's (2 s).
TEST_P(WatchJsonErrorTest, SaysWhyThereIsNoCountBeforeTheLimits)
{
    const JsonErrorCase& c = GetParam();
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    tooltest::FixtureServer silent(tooltest::answering(""));
    const std::string wstally = "ws://127.0.0.1:" + std::to_string(server.port());
    // One variable part per row: the fixture never completes the upgrade, /ws completes it but
    // sends no count, and /ws-count sends one.
    const std::string url = c.answer == Answer::none ? silent.url("/ws-count")
                            : c.answer == Answer::loadEndpoint ? wstally + "/ws"
                                                               : wstally + "/ws-count";
    const auto run = tooltest::runTool({"watch", "--json", "--for", "1s", url});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Standard error has text exactly when the status is not 0; the waiting row explains itself in
    // the JSON alone.
    EXPECT_EQ(run.err.empty(), c.status == 0) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    const auto json = tooltest::parseJson(lines[0]);
    const auto* counts = tooltest::jsonAt(json, "counts");
    // The size is checked here because the lines below index the first entry directly.
    ASSERT_TRUE(counts != nullptr && counts->is_array() && counts->as_array().size() == 1) << lines[0];
    const auto* error = tooltest::jsonAt(counts->as_array()[0], "error");
    // A server that counted must have no "error" member at all, not an empty one. Its count is 0
    // because nobody else is connected, so the watcher's own connection is not counted.
    if (*c.error == '\0') {
        EXPECT_EQ(error, nullptr) << lines[0];
        EXPECT_EQ(tooltest::jsonNumberAt(counts->as_array()[0], "count"), 0) << lines[0];
        return;
    }
    ASSERT_TRUE(error != nullptr && error->is_string()) << lines[0];
    EXPECT_NE(std::string(error->as_string()).find(c.error), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Answers, WatchJsonErrorTest, ::testing::ValuesIn(jsonErrorCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

TEST(WatchJsonTest, PrintsOneObjectASecond)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    auto held = tooltest::openWebSockets(server.port(), 2);
    // Nothing listens on this port, so each attempt is refused at once and the entry has a reason
    // to show from the first line on.
    const std::string closed = "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws-count";
    const auto run = tooltest::runTool(
        {"watch", "--json", "--for", "2100ms", "ws://127.0.0.1:" + std::to_string(server.port()), closed});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (const std::string& line : lines) {
        const auto json = tooltest::parseJson(line);
        // The total covers only the server that answers, so it equals its 2 connections; "servers"
        // still counts both URLs while "up" counts one.
        EXPECT_EQ(tooltest::jsonNumberAt(json, "total"), 2) << line;
        EXPECT_EQ(tooltest::jsonNumberAt(json, "up"), 1) << line;
        EXPECT_EQ(tooltest::jsonNumberAt(json, "servers"), 2) << line;
        const auto* counts = tooltest::jsonAt(json, "counts");
        ASSERT_TRUE(counts != nullptr && counts->is_array() && counts->as_array().size() == 2) << line;
        EXPECT_EQ(tooltest::jsonNumberAt(counts->as_array()[0], "count"), 2);
        // Entries follow the order of the arguments, so index 1 is the closed port. at() throws if
        // "up" is missing, which fails the test instead of passing as false.
        EXPECT_TRUE(counts->as_array()[1].as_object().at("up").as_bool() == false);
        EXPECT_NE(line.find("\"down_s\":"), std::string::npos) << line;
        // The system's own reason has to be in the object, so that a reader of the JSON can tell a
        // refused connection from a server that is merely slow.
        EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;
    }
}

} // namespace
