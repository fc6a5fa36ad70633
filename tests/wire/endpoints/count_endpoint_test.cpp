// /ws-count over real sockets: the first message and the ticks after it, the number of open
// /ws connections however they end, and subscribers that talk, leave or stop reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace {

using namespace endpoints;
using testsupport::maskedFrame;
using testsupport::ServerProcess;

// Upgraded /ws clients, each known to be past its upgrade: its ping was answered.
std::vector<RawClient> loadClients(std::uint16_t port, int n)
{
    // The checks here are non-fatal: the caller gets n clients even if one of them failed to
    // answer.
    std::vector<RawClient> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(upgraded(port));
        clients.back().send(maskedFrame(0x89, "up"));
        // A pong repeats the ping's payload: two header bytes (0x8a, length 2) and "up" make the
        // four bytes read.
        EXPECT_EQ(clients.back().readExactly(4), bytes({0x8a, 0x02}) + "up");
    }
    return clients;
}

TEST(EndpointCount, FirstMessageComesWithTheUpgrade)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());

    RawClient first = RawClient::connect(server.port());
    first.send(testsupport::upgradeRequest("/ws-count"));
    // The 14 bytes are a two-byte frame header and the 12 bytes (0x0c) of {"count":0} with its
    // line feed, which holds for one-digit counts only. The 500 ms limit is shorter than the
    // one-second tick, so the message cannot be a late tick.
    EXPECT_EQ(first.readExactly(switchingProtocols.size() + 14, 500ms),
              switchingProtocols + bytes({0x81, 0x0c}) + "{\"count\":0}\n");

    std::vector<RawClient> load = loadClients(server.port(), 7);
    RawClient second = RawClient::connect(server.port());
    second.send(testsupport::upgradeRequest("/ws-count"));
    EXPECT_EQ(second.readExactly(switchingProtocols.size() + 14, 500ms),
              switchingProtocols + bytes({0x81, 0x0c}) + "{\"count\":7}\n");
}

TEST(EndpointCount, FollowsLoadClientsHoweverTheyEnd)
{
    struct Case {
        const char* name;
        std::function<void(RawClient&)> end;
    };
    const Case cases[] = {
        {"close handshake",
         [](RawClient& c) {
             // Code 1000 is 0x03e8, so the echoed close frame is 88 02 followed by 03 e8.
             c.send(maskedFrame(0x88, codeBytes(1000)));
             EXPECT_EQ(hex(c.readExactly(4)), "88 02 03 e8");
         }},
        {"reset", [](RawClient& c) { c.abort(); }},
        {"end of stream", [](RawClient& c) { c.shutdownWrite(); }},
        {"socket closed", [](RawClient& c) { c.close(); }},
        {"protocol error",
         [](RawClient& c) {
             c.send(unmaskedFrame(0x81, "x"));
             // The twelve bytes are two of header, two for code 1002 and the eight of "bad MASK".
             EXPECT_EQ(c.readExactly(12), protocolError("bad MASK"));
         }},
    };
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    // One subscriber watches all the cases, so a connection that stayed counted after one ending
    // would also spoil the next.
    RawClient subscriber = upgraded(server.port(), "/ws-count");
    ASSERT_EQ(readCount(subscriber), 0);

    constexpr int k = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RawClient> load = loadClients(server.port(), k);
        // waitForCount skips ticks that still carry an older number, such as those sent while the
        // clients were connecting.
        ASSERT_TRUE(waitForCount(subscriber, k));
        for (RawClient& client : load)
            c.end(client);
        // The clients in `load` are still in scope here, so the drop to 0 comes from what each
        // `end` did and not from their destructors.
        ASSERT_TRUE(waitForCount(subscriber, 0));
    }
}

TEST(EndpointCount, SubscribersAreNeverCounted)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    std::vector<RawClient> subscribers;
    for (int i = 0; i < 3; ++i) {
        subscribers.push_back(upgraded(server.port(), "/ws-count"));
        // Earlier subscribers are still connected at this point, and the number stays 0 all the
        // same.
        EXPECT_EQ(readCount(subscribers.back()), 0);
    }
    std::vector<RawClient> load = loadClients(server.port(), 2);
    subscribers.push_back(upgraded(server.port(), "/ws-count"));
    EXPECT_EQ(readCount(subscribers.back()), 2);

    // Subscribers leaving in every way leave the number alone.
    subscribers[0].abort();
    subscribers[1].close();
    subscribers[2].send(maskedFrame(0x88, codeBytes(1000)));
    // Waits until the server has ended this connection, so that its departure is complete before
    // the next count is read.
    EXPECT_TRUE(readToEnd(subscribers[2]).closed);
    RawClient late = upgraded(server.port(), "/ws-count");
    EXPECT_EQ(readCount(late), 2);
    // And the long-lived one's next tick says the same.
    EXPECT_EQ(readCount(subscribers[3]), 2);
}

// Times between consecutive count messages, each checked to lie within 0.8-1.5 s.
void expectTicksEverySecond(RawClient& subscriber, int intervals)
{
    readCount(subscriber, 2s); // a tick to measure from
    auto previous = Clock::now();
    for (int i = 0; i < intervals; ++i) {
        SCOPED_TRACE("interval " + std::to_string(i + 1));
        // A fatal failure returns from this helper only; the calling test carries on. readCount
        // gives -1 for anything that is not a count message.
        ASSERT_GE(readCount(subscriber, 2s), 0);
        const auto now = Clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - previous);
        EXPECT_GE(gap, 800ms);
        EXPECT_LE(gap, 1500ms);
        // Each gap is measured from the previous arrival, so small delays do not add up over the
        // intervals.
        previous = now;
    }
}

TEST(EndpointCount, TicksAboutEverySecondAndIgnoresWhatSubscribersSend)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    RawClient subscriber = upgraded(server.port(), "/ws-count");
    ASSERT_EQ(readCount(subscriber), 0);

    // Messages and a pong from the subscriber: what follows is count messages only.
    subscriber.send(maskedFrame(0x81, "hello") + maskedFrame(0x82, "bin") + maskedFrame(0x8a, "pong"));
    // readCount fails on any other frame, so an echo of "hello" or an answer to the pong would
    // show up here.
    expectTicksEverySecond(subscriber, 4);
}

TEST(EndpointCount, ClosedSubscriberIsNoLongerWritten)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    RawClient subscriber = upgraded(server.port(), "/ws-count");
    ASSERT_EQ(readCount(subscriber), 0);

    subscriber.send(maskedFrame(0x88, codeBytes(1000) + "done"));
    // Ticks may cross the close on the wire; after the echo, nothing at all.
    ServerFrame frame;
    // Allows up to four ticks ahead of the close frame. If all five frames are ticks, the check
    // after the loop fails.
    for (int frames = 0; frames < 5; ++frames) {
        frame = readFrame(subscriber);
        if (frame.firstByte != 0x81)
            break;
    }
    EXPECT_EQ(frame.firstByte, 0x88);
    // Only the code comes back, 1000 as 03 e8; the reason "done" is not echoed.
    EXPECT_EQ(hex(frame.payload), "03 e8");
    // Long enough for two more ticks to arrive if the server kept writing instead of closing.
    const Ending ending = readToEnd(subscriber, 2500ms);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);

    RawClient other = upgraded(server.port(), "/ws-count");
    EXPECT_EQ(readCount(other), 0);
    EXPECT_EQ(readCount(other), 0);
}

// A /ws-count subscriber that never reads, with a receive buffer as small as the system allows.
class StalledSubscriber {
public:
    // Connects and sends the upgrade request, but leaves even the 101 reply unread.
    explicit StalledSubscriber(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The system raises this to its own minimum. The option is set before connect because the
        // window offered to the server is settled from then on.
        int tiny = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = testsupport::upgradeRequest("/ws-count");
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    ~StalledSubscriber() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close it a second time.
    StalledSubscriber(const StalledSubscriber&) = delete;
    StalledSubscriber& operator=(const StalledSubscriber&) = delete;

private:
    int fd_ = -1;
};

TEST(EndpointCount, StalledSubscriberDelaysNoOther)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    // Held by pointer because the type can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<StalledSubscriber>> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(std::make_unique<StalledSubscriber>(server.port()));
    std::vector<RawClient> load = loadClients(server.port(), 3);
    RawClient subscriber = upgraded(server.port(), "/ws-count");
    // Three stalled subscribers and three load clients are connected, and only the latter are
    // counted.
    ASSERT_EQ(readCount(subscriber), 3);
    expectTicksEverySecond(subscriber, 3);
}

} // namespace
