// "wstally-load watch" over two servers holding different numbers of connections prints
// each count and their sum once a second.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using testsupport::RawClient;
using testsupport::ServerProcess;

std::vector<RawClient> openWebSockets(const ServerProcess& server, int count)
{
    std::vector<RawClient> clients;
    for (int i = 0; i < count; ++i) {
        RawClient client = RawClient::connect(server.port());
        client.send(testsupport::upgradeRequest("/ws"));
        EXPECT_EQ(client.readHttpResponse().status, 101);
        clients.push_back(std::move(client));
    }
    return clients;
}

TEST(WatchTest, PrintsEachServersCountAndTheirSumEverySecond)
{
    ServerProcess first = ServerProcess::start();
    ServerProcess second = ServerProcess::start();
    ASSERT_TRUE(first.running() && second.running());
    auto held = openWebSockets(first, 3);
    auto moreHeld = openWebSockets(second, 2);
    const std::string a = "127.0.0.1:" + std::to_string(first.port());
    const std::string b = "127.0.0.1:" + std::to_string(second.port());

    // The path may be left out: /ws-count is the default.
    const auto run = tooltest::runTool({"watch", "--for", "2100ms", "ws://" + a + "/ws-count", "ws://" + b});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string expectedLine = a + "=3 " + b + "=2 total=5\n";
    EXPECT_EQ(run.out, expectedLine + expectedLine);
}

} // namespace
