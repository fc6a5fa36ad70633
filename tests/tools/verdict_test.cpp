// The exit status as CI reads it: the default verdict and --threshold against real servers
// that behave, that are killed while connections are held, and that answer wrongly.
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

enum class Server { healthy, killedWhileHeld, wrongAccept, nobody };

struct VerdictCase {
    const char* name;
    Server server;
    std::vector<std::string> options; // added to the base run of 100 connections
    int status;
    std::vector<std::pair<const char*, std::optional<double>>> figures; // JSON path and value (nullopt: null)
    const char* error;                // on standard error, "" for nothing
};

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
    {"nothing connected has no latency", Server::nobody, {"--threshold", "handshake_p99<50ms"}, 1,
     {{"latency_ms.p50", std::nullopt}, {"latency_ms.max", std::nullopt}, {"time_to_reach_s", std::nullopt},
      {"setup_rate", std::nullopt}},
     "handshake_p99<50ms (n/a)"},
};

void PrintTo(const VerdictCase& c, std::ostream* out)
{
    *out << c.name;
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, ExitStatusFollowsTheThresholds)
{
    const VerdictCase& c = GetParam();
    testsupport::ServerProcess wstally;
    std::optional<tooltest::FixtureServer> fixture;
    std::string url = "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws";
    if (c.server == Server::healthy || c.server == Server::killedWhileHeld) {
        wstally = testsupport::ServerProcess::start();
        ASSERT_TRUE(wstally.running());
        url = "ws://127.0.0.1:" + std::to_string(wstally.port()) + "/ws";
    } else if (c.server == Server::wrongAccept) {
        fixture.emplace(tooltest::FixtureBehaviour{
            [](const std::string&, const std::string&) { return tooltest::switchingProtocols("AAAAAAAAAAAAAAAAAAAAAAAAAAA="); },
            {}, false});
        url = fixture->url();
    }
    std::vector<std::string> args = c.options;
    // Long enough a hold that a count (once a second) and the kill both fall within it.
    args.insert(args.end(), {"--connections", "100", "--hold", "2500ms", "--json", url});
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(args);
    if (c.server == Server::killedWhileHeld) {
        tooltest::CountReader counts(wstally.port());
        ASSERT_EQ(counts.waitFor(100, 10s), 100);
        wstally.kill();
    }
    const auto run = tool.wait(20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    const auto json = tooltest::parseJson(run.out);
    for (const auto& [path, value] : c.figures) {
        const auto* at = tooltest::jsonAt(json, path);
        ASSERT_NE(at, nullptr) << path;
        if (value)
            EXPECT_EQ(jsonNumberAt(json, path), value) << path << " in " << run.out;
        else
            EXPECT_TRUE(at->is_null()) << path << " in " << run.out;
    }
    EXPECT_NE(run.out.find(c.status == 0 ? "\"verdict\":\"passed\"" : "\"verdict\":\"failed\""), std::string::npos);
    if (*c.error == '\0')
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Servers, VerdictTest, ::testing::ValuesIn(verdictCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

TEST(VerdictTextTest, EachThresholdIsShownPassedOrFailed)
{
    const auto run = tooltest::runTool({"--connections", "5", "--threshold", "failures<=5", "--threshold", "opened>=1",
                                        "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("thresholds   passed  failures<=5  (5)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("               FAILED  opened>=1  (0)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("handshake    n/a (no sample)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  verdict      FAILED\n"), std::string::npos) << run.out;
}

} // namespace
