// Connection churn: thousands of /ws and /ws-count connections, opened from several threads
// at once and ended in every way, must leave nothing behind: no count, no descriptor, no
// memory.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizer.hpp"
#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace {

using namespace endpoints;
using testsupport::maskedFrame;
using testsupport::patient;
using testsupport::ServerProcess;
using testsupport::underSanitizer;

// Empty, or what went wrong.
std::string upgrade(RawClient& client, std::string_view path)
{
    if (!client.trySend(testsupport::upgradeRequest(path)))
        return "upgrade request not sent";
    const std::string reply = client.readExactly(switchingProtocols.size(), patient(3s));
    return reply == switchingProtocols ? "" : "no 101 but '" + reply + "'";
}

// One way to end a connection. `index` numbers the cycle, so that variants spread evenly.
struct CycleKind {
    const char* name;
    std::string (*run)(RawClient& client, int index);
};

const CycleKind wsEndings[] = {
    {"reset after the upgrade",
     [](RawClient& client, int) {
         const std::string failure = upgrade(client, "/ws");
         client.abort();
         return failure;
     }},
    {"close handshake",
     [](RawClient& client, int) {
         if (std::string failure = upgrade(client, "/ws"); !failure.empty())
             return failure;
         if (!client.trySend(maskedFrame(0x88, codeBytes(1000))))
             return std::string("close frame not sent");
         const std::string echo = client.readExactly(4, patient(3s));
         if (echo != bytes({0x88, 0x02, 0x03, 0xe8}))
             return "close echo " + hex(echo);
         const Ending end = readToEnd(client, patient(3s));
         if (!end.closed || !end.bytes.empty())
             return "after the echo: " + hex(end.bytes) + (end.closed ? ", then the end" : ", still open");
         return std::string();
     }},
    {"cut handshake",
     [](RawClient& client, int index) {
         // Every length short of the whole request, both closed and reset.
         const int round = index / 3;
         const std::string request = testsupport::upgradeRequest("/ws");
         const std::size_t cut = 1 + static_cast<std::size_t>(round / 2) % (request.size() - 1);
         if (!client.trySend(std::string_view(request).substr(0, cut)))
             return std::string("partial request not sent");
         if (round % 2 == 0)
             client.close();
         else
             client.abort();
         return std::string();
     }},
};

const CycleKind subscription = {
    "subscription", [](RawClient& client, int index) {
        if (std::string failure = upgrade(client, "/ws-count"); !failure.empty())
            return failure;
        const ServerFrame first = readFrame(client, patient(3s));
        if (first.firstByte != 0x81 || !first.payload.starts_with("{\"count\":"))
            return "first message " + hex(first.payload);
        if (index / 50 % 2 == 0)
            client.close();
        else
            client.abort();
        return std::string();
    }};

std::string runCycle(std::uint16_t port, const CycleKind& kind, int index)
{
    auto client = RawClient::tryConnect(port);
    const std::string failure = client ? kind.run(*client, index) : "connection refused";
    return failure.empty() ? failure : "cycle " + std::to_string(index) + ", " + kind.name + ": " + failure;
}

// `cycles` /ws cycles, a third of each ending, and one /ws-count cycle per 50, dealt over
// threads; the first failure, or empty. Each thread stops at its first failure.
std::string churn(std::uint16_t port, int cycles)
{
    constexpr int threads = 6;
    std::vector<std::string> failures(threads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int index = t; index < cycles && failures[t].empty(); index += threads) {
                    failures[t] = runCycle(port, wsEndings[index % 3], index);
                    if (index % 50 == 0 && failures[t].empty())
                        failures[t] = runCycle(port, subscription, index);
                }
            });
    }
    for (const std::string& failure : failures)
        if (!failure.empty())
            return failure;
    return {};
}

// The server's descriptor count once it has held still for a quarter second: connections
// just ended by their clients are released a moment later.
int settledDescriptors(const ServerProcess& server)
{
    int last = server.openDescriptors();
    int steady = 0;
    for (int polls = 0; polls < 500 && steady < 25; ++polls) {
        std::this_thread::sleep_for(10ms);
        const int now = server.openDescriptors();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

TEST(ConnectionChurn, LeavesNoCountNoDescriptorAndNoMemoryBehind)
{
    // Measured growth 0.1-0.9 MiB, no more after 100,000 cycles; 105 bytes kept per cycle exceed it.
    constexpr long allowance = 2 * 1024 * 1024;

    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    ASSERT_EQ(churn(server.port(), 600), "");
    const int descriptorsBefore = settledDescriptors(server);
    const long residentBefore = server.residentBytes();
    ASSERT_GT(residentBefore, 0);

    ASSERT_EQ(churn(server.port(), 20'000), "") << server.log();

    RawClient monitor = upgraded(server.port(), "/ws-count");
    EXPECT_TRUE(waitForCount(monitor, 0, patient(10s)));
    // The monitor's own descriptor is the only one added.
    int descriptorsAfter = server.openDescriptors();
    const auto deadline = Clock::now() + patient(5s);
    for (int polls = 0; polls < 5000 && descriptorsAfter != descriptorsBefore + 1 && Clock::now() < deadline; ++polls) {
        std::this_thread::sleep_for(10ms);
        descriptorsAfter = server.openDescriptors();
    }
    EXPECT_EQ(descriptorsAfter, descriptorsBefore + 1);
    if (!underSanitizer()) {
        const long residentAfter = server.residentBytes();
        EXPECT_LE(residentAfter - residentBefore, allowance)
            << "resident before " << residentBefore << ", after " << residentAfter;
    }
}

} // namespace
