// Running out of descriptors: the server logs each failed accept with a growing pause
// (5ms doubling to 1s), keeps serving the connections it holds, and accepts again once
// descriptors are free.
#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace {

using testsupport::RawClient;
using testsupport::ServerProcess;
using namespace std::chrono_literals;

// The pauses named by the "http: Accept error" records, in order.
std::vector<std::string> retryDelays(const std::string& log)
{
    static const std::regex record(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: .*[Tt]oo many open files.*; retrying in (\d+m?s))");
    std::vector<std::string> delays;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            break;
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        if (line.find("http: Accept error: ") == std::string::npos)
            continue;
        std::smatch match;
        if (std::regex_match(line, match, record))
            delays.push_back(match[1]);
        else
            ADD_FAILURE() << "unexpected accept error record: " << line;
    }
    return delays;
}

TEST(OutOfDescriptors, AcceptBacksOffAndServingResumes)
{
    // Each event loop (one per core) takes a few descriptors of its own; a handful remain
    // for clients, and we open many more connections than that.
    const rlim_t openFileLimit = 24 + 4 * std::max(1u, std::thread::hardware_concurrency());
    const int connections = static_cast<int>(openFileLimit) + 32;
    ServerProcess server = ServerProcess::start({.openFileLimit = openFileLimit});
    ASSERT_TRUE(server.running());

    std::vector<RawClient> held;
    for (int i = 0; i < connections; ++i) {
        auto client = RawClient::tryConnect(server.port());
        ASSERT_TRUE(client.has_value()) << "connection " << i << " refused";
        held.push_back(std::move(*client));
    }

    // Eight failures in a row lead up to the first 1s pause: 1275 ms of pauses.
    ASSERT_TRUE(server.waitForLog("retrying in 1s", 5s)) << server.log();
    const std::vector<std::string> expected = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
    const std::vector<std::string> delays = retryDelays(server.log());
    const auto firstSecond = std::find(delays.begin(), delays.end(), "1s");
    ASSERT_NE(firstSecond, delays.end());
    ASSERT_GE(firstSecond - delays.begin() + 1, static_cast<long>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(firstSecond + 1 - expected.size(), firstSecond + 1), expected) << server.log();

    // The newest connection waits in the backlog: its request stays unanswered for now.
    const std::string optionsStar = "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    RawClient waiting = std::move(held.back());
    held.pop_back();
    waiting.send(optionsStar);
    EXPECT_EQ(waiting.readAvailable(200ms), "");

    // Freed descriptors are found at the next attempt, at most 1 s later.
    held.clear();
    EXPECT_EQ(waiting.readHttpResponse(false, 5s).status, 200);
    RawClient fresh = RawClient::connect(server.port());
    fresh.send(optionsStar);
    EXPECT_EQ(fresh.readHttpResponse().status, 200);
}

TEST(OutOfDescriptors, EstablishedConnectionsKeepWorkingAndStayCounted)
{
    using namespace endpoints;
    using testsupport::maskedFrame;
    const rlim_t openFileLimit = 24 + 4 * std::max(1u, std::thread::hardware_concurrency());
    ServerProcess server = ServerProcess::start({.openFileLimit = openFileLimit});
    ASSERT_TRUE(server.running());

    // Each load connection is known to be counted once its ping is answered.
    constexpr int loadConnections = 3;
    std::vector<RawClient> load;
    for (int i = 0; i < loadConnections; ++i) {
        load.push_back(upgraded(server.port()));
        load.back().send(maskedFrame(0x89, "up"));
        ASSERT_EQ(hex(load.back().readExactly(4)), "8a 02 75 70");
    }
    RawClient subscriber = upgraded(server.port(), "/ws-count");
    ASSERT_EQ(readCount(subscriber), loadConnections);

    std::vector<RawClient> flood;
    for (rlim_t i = 0; i < openFileLimit + 32 && retryDelays(server.log()).empty(); ++i) {
        auto client = RawClient::tryConnect(server.port());
        ASSERT_TRUE(client.has_value()) << "connection " << i << " refused";
        flood.push_back(std::move(*client));
    }
    ASSERT_TRUE(server.waitForLog("http: Accept error: ", 5s)) << server.log();

    // Out of descriptors, the subscriber still gets its tick each second, and a load
    // connection still answers a ping.
    for (int tick = 0; tick < 2; ++tick)
        EXPECT_EQ(readCount(subscriber, 1500ms), loadConnections) << "tick " << tick;
    const std::string ping = "still there?";
    load.front().send(maskedFrame(0x89, ping));
    EXPECT_EQ(hex(load.front().readExactly(2 + ping.size())),
              hex(bytes({0x8a, static_cast<int>(ping.size())}) + ping));
    EXPECT_EQ(server.openDescriptors(), static_cast<int>(openFileLimit)) << "no longer out of descriptors";

    // With the flood gone, the next attempt (at most 1 s later) takes a new connection.
    flood.clear();
    RawClient fresh = RawClient::connect(server.port());
    fresh.send(testsupport::upgradeRequest());
    EXPECT_EQ(fresh.readExactly(switchingProtocols.size(), 5s), switchingProtocols);
    EXPECT_TRUE(waitForCount(subscriber, loadConnections + 1, 5s));
}

} // namespace
