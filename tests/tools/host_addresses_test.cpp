// A host name that resolves to several addresses: each is tried in turn, as browsers do, so
// "localhost" reaches a server on 127.0.0.1 also where the hosts file lists ::1 first (as
// Debian's does). CTest runs these again with such a hosts file (with_hosts_file.sh).
#include <string>

#include <gtest/gtest.h>

#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;

TEST(HostAddressesTest, LocalhostReachesAServerOnTheIPv4Loopback)
{
    auto server = testsupport::ServerProcess::start({{"-host", "127.0.0.1"}});
    ASSERT_TRUE(server.running());
    const auto run = tooltest::runTool({"--connections", "200", "--hold", "1500ms", "--watch", "--json",
                                        "ws://localhost:" + std::to_string(server.port()) + "/ws"},
                                       20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(jsonNumberAt(json, "opened"), 200) << run.out;
    EXPECT_EQ(jsonNumberAt(json, "failed"), 0) << run.out;
    EXPECT_EQ(jsonNumberAt(json, "server_count"), 200) << run.out;
}

TEST(HostAddressesTest, WatchOfLocalhostReachesAServerOnTheIPv4Loopback)
{
    auto server = testsupport::ServerProcess::start({{"-host", "127.0.0.1"}});
    ASSERT_TRUE(server.running());
    const auto run = tooltest::runTool(
        {"watch", "--for", "1500ms", "ws://localhost:" + std::to_string(server.port()) + "/ws-count"}, 10s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("=0 total=0 up=1/1"), std::string::npos) << run.out;
}

} // namespace
