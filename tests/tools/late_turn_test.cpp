// The worker's engine driven turn by turn, its turns held back as a busy worker's are: an
// answer that arrived before its deadline but was not read yet (thousands arrive at once,
// more than one batch of events) is still an answer, never a timeout or a close given up.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "engine/load_engine.hpp"
#include "fixture_server.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::FixtureBehaviour;
using tooltest::FixtureServer;
using Clock = std::chrono::steady_clock;

// More than one batch of epoll events (1,024), all answered within their deadline.
constexpr std::uint32_t connections = 2500;
constexpr auto deadline = 800ms;

std::unique_ptr<wsload::LoadEngine> engineFor(const FixtureServer& server)
{
    auto endpoint = wsload::parseWsUrl(server.url());
    EXPECT_TRUE(endpoint);
    wsload::EngineSettings settings;
    settings.targets = {*wsload::resolveEndpoint(*endpoint)};
    settings.targetCycle = {0};
    settings.schedule.connections = connections;
    settings.inflight = connections;
    settings.timeout = deadline;
    settings.closeTimeout = deadline;
    auto engine = wsload::LoadEngine::create(std::move(settings));
    EXPECT_TRUE(engine) << engine.error();
    return engine ? std::move(*engine) : nullptr;
}

// Turns until `done`, at most `limit` of them.
bool turnUntil(wsload::LoadEngine& engine, const std::function<bool()>& done, int limit = 2000)
{
    for (int turn = 0; turn < limit && !done(); ++turn)
        engine.runOnce(5ms);
    return done();
}

TEST(LateTurnTest, HandshakesAnsweredInTimeAreOpenedNotTimedOut)
{
    FixtureServer server;
    auto engine = engineFor(server);
    ASSERT_NE(engine, nullptr);
    const auto start = Clock::now();
    engine->runOnce(0ms); // starts every connection and sends every request
    ASSERT_EQ(engine->report().started, connections);
    ASSERT_TRUE(server.waitOpen(connections, 10s)) << "the fixture answered " << server.openConnections();
    ASSERT_LT(Clock::now() - start, deadline) << "the answers came too late for this test to mean anything";
    std::this_thread::sleep_until(start + deadline + 200ms); // the worker was busy meanwhile
    ASSERT_TRUE(turnUntil(*engine, [&] { return engine->phase() == wsload::WorkerPhase::hold; }));
    const wsload::WorkerReport report = engine->report();
    EXPECT_EQ(report.connected, connections);
    EXPECT_EQ(report.failures[static_cast<std::size_t>(wsload::FailureKind::timeout)], 0u);
}

struct CloseCase {
    const char* name;
    bool keepOpenAfterEcho; // the server echoes, then keeps the connection until we end it
};

void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << c.name;
}

class LateCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(LateCloseTest, ClosesEchoedInTimeCountAsEchoedNotGivenUp)
{
    FixtureBehaviour behaviour;
    behaviour.echoDelay = [](std::size_t) { return std::optional(200ms); }; // late, but well in time
    behaviour.keepOpenAfterEcho = GetParam().keepOpenAfterEcho;
    FixtureServer server(behaviour);
    auto engine = engineFor(server);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(turnUntil(*engine, [&] { return engine->phase() == wsload::WorkerPhase::hold; }));
    ASSERT_EQ(engine->report().held, connections);
    const auto start = Clock::now();
    engine->beginClose();
    // A few quick turns send every close frame (a batch a turn), well before the first echo.
    for (auto until = start + 100ms; Clock::now() < until;)
        engine->runOnce(0ms);
    std::this_thread::sleep_until(start + deadline + 300ms); // the worker was busy meanwhile
    ASSERT_TRUE(turnUntil(*engine, [&] { return engine->finished(); }));
    const wsload::WorkerReport report = engine->report();
    EXPECT_EQ(report.close.echo, connections);
    EXPECT_EQ(report.close.gaveUp, 0u);
    EXPECT_EQ(report.close.total(), connections);
}

INSTANTIATE_TEST_SUITE_P(Servers, LateCloseTest,
                         ::testing::Values(CloseCase{"echo then end", false}, CloseCase{"echo then stay open", true}),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

} // namespace
