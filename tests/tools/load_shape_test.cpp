// What the run sends and how its load moves: stages followed on the server's own count,
// the last stage's handshakes finished, the hold and the ramp down told apart, one
// --json-lines object per second, the handshake request's extra headers and
// subprotocol, source addresses shared evenly on the wire, and ping round trips.
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "count_reader.hpp"
#include "fixture_server.hpp"
#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;

std::string temporaryPath(const std::string& name)
{
    return "/tmp/wstally-load-" + name + "-" + std::to_string(::getpid());
}

TEST(StagesTest, TheServerCountFollowsTheStagesAndJsonLinesTellEachSecond)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    tooltest::CountReader counts(server.port());
    const std::string lines = temporaryPath("lines.jsonl");
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(
        {"--stages", "500ms:300,2s:300,1s:100,2s:100", "--procs", "2", "--json", "--json-lines", lines,
         "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws"});
    // Up to 300, held for two seconds, then down to 100 by the closing of 200, held for two
    // seconds: the count comes once a second, so a shorter hold can fall between two counts.
    EXPECT_EQ(counts.waitFor(300, 3s), 300);
    EXPECT_EQ(counts.waitFor(100, 4s), 100);
    const auto run = tool.wait(20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(jsonNumberAt(json, "target"), 300);
    EXPECT_EQ(jsonNumberAt(json, "connections"), 300);
    EXPECT_EQ(jsonNumberAt(json, "opened"), 300);
    EXPECT_EQ(jsonNumberAt(json, "close.echo"), 300); // 200 in the ramp down, 100 at the end
    EXPECT_EQ(jsonNumberAt(json, "dropped"), 0);
    EXPECT_EQ(counts.waitFor(0, 3s), 0);

    std::ifstream file(lines);
    std::string line;
    std::vector<boost::json::value> seconds;
    while (std::getline(file, line))
        seconds.push_back(tooltest::parseJson(line));
    std::remove(lines.c_str());
    // One a second over a run of about 5.5 s, the first after one second, then the end.
    ASSERT_GE(seconds.size(), 6u);
    ASSERT_LE(seconds.size(), 8u);
    EXPECT_EQ(jsonNumberAt(seconds.back(), "open"), 0);
    EXPECT_EQ(jsonNumberAt(seconds.back(), "closed"), 300);
    seconds.pop_back();
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        SCOPED_TRACE(boost::json::serialize(seconds[i]));
        EXPECT_NEAR(*jsonNumberAt(seconds[i], "t"), static_cast<double>(i + 1), 0.3);
        for (const char* key : {"open", "opened", "dropped", "closed", "failed.refused", "failed.timeout"})
            EXPECT_TRUE(jsonNumberAt(seconds[i], key)) << key;
    }
    EXPECT_EQ(jsonNumberAt(seconds[0], "stage"), 2);
    EXPECT_EQ(jsonNumberAt(seconds[0], "open"), 300);
    // At 5 s: the last stage, 100 held (1.5 s after the ramp down's end, so that its last
    // close echoes are in even on a busy machine).
    EXPECT_EQ(jsonNumberAt(seconds[4], "stage"), 4);
    EXPECT_EQ(jsonNumberAt(seconds[4], "open"), 100);
}

struct FinalStageCase {
    const char* name;
    const char* stages;
    double opened; // every connection the stages start; 300 of them open at the end
};

// The first two once failed most runs: the closing began as the last stage ended and
// cancelled the handshakes it had started (or not yet started, the workers' clocks running a
// little behind). The third left connections unstarted when the trough of a ramp down fell
// between two of a worker's turns.
const FinalStageCase finalStageCases[] = {
    {"a step to the level at once", "0s:300", 300},
    {"a last stage that rises", "100ms:100,200ms:300", 300},
    {"back up at once after a ramp down", "200ms:300,100ms:100,0s:300", 500},
};

void PrintTo(const FinalStageCase& c, std::ostream* out)
{
    *out << c.name;
}

class FinalStageTest : public ::testing::TestWithParam<FinalStageCase> {};

TEST_P(FinalStageTest, EveryHandshakeTheLastStageAskedForIsFinished)
{
    tooltest::FixtureServer server;
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto run = tooltest::runTool({"--stages", GetParam().stages, "--procs", "2", "--json", server.url()});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto json = tooltest::parseJson(run.out);
        EXPECT_EQ(jsonNumberAt(json, "opened"), GetParam().opened);
        EXPECT_EQ(jsonNumberAt(json, "connections"), 300);
        EXPECT_EQ(jsonNumberAt(json, "cancelled"), 0);
        EXPECT_EQ(jsonNumberAt(json, "close.echo"), GetParam().opened);
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, FinalStageTest, ::testing::ValuesIn(finalStageCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// A profile without a flat top reaches its peak only for an instant: the stages' clock waits
// there for the handshakes the peak asked for, so a healthy server passes the defaults, and
// each worker's own peak is counted, not the samples that fall on either side of it.
TEST(PeakTest, AProfileWithoutAFlatTopReachesItsPeak)
{
    // Handshakes of 30 ms: some are always in flight as the level turns.
    tooltest::FixtureExtras slow;
    slow.answerDelay = std::chrono::milliseconds(30);
    tooltest::FixtureServer server(tooltest::FixtureBehaviour{}, slow);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto run = tooltest::runTool({"--stages", "600ms:300,400ms:60,600ms:400,400ms:0", "--procs", "2", "--json",
                                            server.url()});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto json = tooltest::parseJson(run.out);
        EXPECT_EQ(jsonNumberAt(json, "target"), 400);
        EXPECT_EQ(jsonNumberAt(json, "connections"), 400) << run.out;
        EXPECT_EQ(jsonNumberAt(json, "opened"), 640);
    }
}

TEST(StageSpansTest, HoldAndRampDownAreTheirOwnSpansAndNoStagePassesTheLast)
{
    tooltest::FixtureServer server;
    const std::string lines = temporaryPath("spans.jsonl");
    const std::string report = temporaryPath("spans.html");
    // Up over 0.5 s, held 1 s, down over 0.5 s: 2 s in all, so the last --json-lines record
    // and a timeline sample fall on the stages' end.
    const auto run = tooltest::runTool({"--stages", "500ms:100,1s:100,500ms:0", "--json", "--json-lines", lines,
                                        "--report", report, server.url()});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_NEAR(jsonNumberAt(json, "held_s").value_or(-1), 1.0, 0.001);
    EXPECT_NEAR(jsonNumberAt(json, "close.ramp_down_s").value_or(-1), 0.5, 0.001);
    // The last few close echoes may still be on their way when the final closing begins.
    const double rampedDown = jsonNumberAt(json, "close.ramp_down_closed").value_or(-1);
    EXPECT_GE(rampedDown, 90) << run.out;
    EXPECT_EQ(jsonNumberAt(json, "close.closed"), 100);

    std::ifstream file(lines);
    std::string line;
    int records = 0;
    while (std::getline(file, line)) {
        SCOPED_TRACE(line);
        ++records;
        const auto record = tooltest::parseJson(line);
        const auto* stage = tooltest::jsonAt(record, "stage");
        ASSERT_NE(stage, nullptr);
        if (stage->is_string())
            EXPECT_EQ(stage->as_string(), "closing");
        else
            EXPECT_TRUE(jsonNumberAt(record, "stage") >= 1 && jsonNumberAt(record, "stage") <= 3);
    }
    EXPECT_GE(records, 2);
    std::remove(lines.c_str());

    std::ifstream page(report);
    std::stringstream html;
    html << page.rdbuf();
    std::remove(report.c_str());
    EXPECT_NE(html.str().find(">stage 3</text>"), std::string::npos);
    EXPECT_EQ(html.str().find("stage 4"), std::string::npos);
    const std::string closed = "closed       100 (graceful): " + std::to_string(static_cast<int>(rampedDown)) +
                               " by the ramp down over 0.500 s, " + std::to_string(100 - static_cast<int>(rampedDown)) +
                               " at the end in ";
    EXPECT_NE(html.str().find(closed), std::string::npos) << closed;
}

struct RequestCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> sent;    // lines the request must have
    std::vector<std::string> notSent; // text it must not have
    std::string serverAdds;           // header lines the server's 101 adds
    bool opens;
};

const RequestCase requestCases[] = {
    {"plain request", {}, {"GET /ws HTTP/1.1\r\n", "Host: 127.0.0.1:"}, {"Origin:", "Sec-WebSocket-Protocol:"}, "", true},
    {"extra headers", {"-H", "X-Test: one", "--header", "Authorization:  Bearer t0ken "},
     {"X-Test: one\r\n", "Authorization: Bearer t0ken\r\n"}, {}, "", true},
    {"host replaced", {"-H", "host: example.test"}, {"host: example.test\r\n"}, {"Host: 127.0.0.1"}, "", true},
    {"origin", {"--origin", "https://example.test"}, {"Origin: https://example.test\r\n"}, {}, "", true},
    {"subprotocol agreed", {"--subprotocol", "chat.v1"}, {"Sec-WebSocket-Protocol: chat.v1\r\n"}, {},
     "Sec-WebSocket-Protocol: chat.v1\r\n", true},
    {"subprotocol left out by the server", {"--subprotocol", "chat.v1"}, {"Sec-WebSocket-Protocol: chat.v1\r\n"}, {}, "",
     true},
    {"another subprotocol chosen", {"--subprotocol", "chat.v1"}, {}, {}, "Sec-WebSocket-Protocol: chat.v2\r\n", false},
    {"subprotocol not asked for", {}, {}, {}, "Sec-WebSocket-Protocol: chat.v2\r\n", false},
};

void PrintTo(const RequestCase& c, std::ostream* out)
{
    *out << c.name;
}

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, HandshakeCarriesTheOptions)
{
    const RequestCase& c = GetParam();
    const std::string adds = c.serverAdds;
    tooltest::FixtureServer server({[adds](const std::string& accept, const std::string&) {
                                        return tooltest::switchingProtocols(accept, adds);
                                    },
                                    {}, false});
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--connections", "3", "--hold", "0", "--json", server.url()});
    const auto run = tooltest::runTool(args);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.opens ? 0 : 1) << run.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const std::string& text : c.sent)
        EXPECT_NE(requests[0].find(text), std::string::npos) << text << " in\n" << requests[0];
    for (const std::string& text : c.notSent)
        EXPECT_EQ(requests[0].find(text), std::string::npos) << text << " in\n" << requests[0];
    if (!c.opens) {
        EXPECT_NE(run.err.find("bad handshake: server chose subprotocol \"chat.v2\""), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, RequestTest, ::testing::ValuesIn(requestCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

TEST(SourceSpreadTest, ThreeSourcesOverTwoWorkersCarryAThirdEach)
{
    tooltest::FixtureServer server;
    const auto run = tooltest::runTool({"--connections", "600", "--procs", "2", "--source",
                                        "127.0.0.2,127.0.0.3,127.0.0.4", "--hold", "0", server.url()});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, int> perSource;
    for (const std::string& peer : server.peerAddresses())
        ++perSource[peer];
    const std::map<std::string, int> expected = {{"127.0.0.2", 200}, {"127.0.0.3", 200}, {"127.0.0.4", 200}};
    EXPECT_EQ(perSource, expected);
}

TEST(PingTest, EachPongsRoundTripIsMeasured)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    const auto run = tooltest::runTool({"--connections", "50", "--hold", "1s", "--ping-interval", "100ms", "--json",
                                        "--threshold", "ping_p99<5s",
                                        "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    const double pongs = jsonNumberAt(json, "pongs").value_or(0);
    EXPECT_GE(pongs, 50 * 5);
    EXPECT_LE(pongs, jsonNumberAt(json, "pings_sent").value_or(0));
    EXPECT_EQ(jsonNumberAt(json, "ping_ms.count"), pongs);
    EXPECT_EQ(jsonNumberAt(json, "histograms.ping.count"), pongs);
    EXPECT_GT(jsonNumberAt(json, "ping_ms.p50").value_or(0), 0);
    EXPECT_LE(jsonNumberAt(json, "ping_ms.p50").value_or(1e9), jsonNumberAt(json, "ping_ms.max").value_or(0));
}

} // namespace

namespace {

struct SpreadCase {
    const char* name;
    std::vector<std::string> weights; // --spread, or none for equal shares
    int connections;
    int procs;
    std::vector<int> perTarget;
};

const SpreadCase spreadCases[] = {
    {"two targets in equal shares", {}, 300, 2, {150, 150}},
    {"weights three to one over two workers", {"--spread", "3,1"}, 400, 2, {300, 100}},
    {"three targets over three workers", {"--spread", "1,2,1"}, 400, 3, {100, 200, 100}},
};

void PrintTo(const SpreadCase& c, std::ostream* out)
{
    *out << c.name;
}

class SpreadTest : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadTest, EachServerGetsItsShareAndItsOwnLine)
{
    const SpreadCase& c = GetParam();
    std::vector<testsupport::ServerProcess> servers;
    std::vector<std::string> args = c.weights;
    args.insert(args.end(), {"--connections", std::to_string(c.connections), "--procs", std::to_string(c.procs),
                             "--hold", "1500ms", "--json"});
    for (std::size_t i = 0; i < c.perTarget.size(); ++i) {
        servers.push_back(testsupport::ServerProcess::start());
        ASSERT_TRUE(servers.back().running());
        args.push_back("ws://127.0.0.1:" + std::to_string(servers.back().port()) + "/ws");
    }
    std::vector<std::unique_ptr<tooltest::CountReader>> counts;
    for (const auto& server : servers)
        counts.push_back(std::make_unique<tooltest::CountReader>(server.port()));
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(args);
    for (std::size_t i = 0; i < servers.size(); ++i)
        EXPECT_EQ(counts[i]->waitFor(c.perTarget[i], 10s), c.perTarget[i]) << "server " << i;
    const auto run = tool.wait(20s);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    const auto* targets = tooltest::jsonAt(json, "targets");
    ASSERT_TRUE(targets != nullptr && targets->is_array());
    ASSERT_EQ(targets->as_array().size(), servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& target = targets->as_array()[i];
        SCOPED_TRACE(boost::json::serialize(target));
        EXPECT_EQ(jsonNumberAt(target, "opened"), c.perTarget[i]);
        EXPECT_EQ(jsonNumberAt(target, "open_peak"), c.perTarget[i]);
        EXPECT_EQ(jsonNumberAt(target, "closed"), c.perTarget[i]);
        EXPECT_EQ(jsonNumberAt(target, "latency_ms.count"), c.perTarget[i]);
        EXPECT_EQ(std::string(target.as_object().at("url").as_string()), args[args.size() - servers.size() + i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, SpreadTest, ::testing::ValuesIn(spreadCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

} // namespace
