// Faults on the idle path of upgraded connections, beside twenty held connections and a
// subscriber: no memory while a read starts on bytes already at hand ends that connection
// only, logged once; a readiness set whose wait fails to arm is armed again, logged, and every
// connection on its loop is still read, or, when it never arms, the process ends saying why.
// The faults are injected by the fault server.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "faults/bystanders.hpp"

namespace {

using namespace faults;

int occurrences(const std::string& text, const std::string& line)
{
    int count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

class IdleContainment : public ::testing::Test {
protected:
    void SetUp() override { bystanders_.start({.binary = WSTALLY_FAULT_SERVER}); }

    // Polls the server's log until `line` is in it `count` times, or `timeout` passes; how
    // many times it is there.
    int loggedTimes(const std::string& line, int count, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        int seen = occurrences(bystanders_.server().log(), line);
        for (int polls = 0; seen < count && polls < 1000 && Clock::now() < deadline; ++polls) {
            std::this_thread::sleep_for(10ms);
            seen = occurrences(bystanders_.server().log(), line);
        }
        return seen;
    }

    Bystanders bystanders_;
};

TEST_F(IdleContainment, NoMemoryWhileAReadStartsOnBytesAtHandEndsOnlyItsConnection)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RawClient faulty = upgraded(bystanders_.port(), "/fault/ws-alloc");
        RawClient counter = upgraded(bystanders_.port(), "/ws-count");
        // Counted (and later uncounted) by the connection's own loop, which another loop may
        // see a moment after the client saw the 101 (or the end).
        EXPECT_TRUE(waitForCount(counter, Bystanders::count + 1, patient(3s))) << "counted like a load connection";

        // One read: the message ends the first read, and the next one starts on the frame
        // after it, whose long list of faults needs memory for its text.
        faulty.send(testsupport::maskedFrame(0x81, "a message") + testsupport::maskedFrame(0xf3, ""));
        const Ending ending = readToEnd(faulty, patient(3s));
        EXPECT_TRUE(ending.closed);
        EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);
        const std::string line = "websocket: exception serving " + peerText(faulty) + ": injected allocation failure";
        EXPECT_EQ(loggedTimes(line, 1, patient(3s)), 1) << bystanders_.server().log();
        RawClient after = upgraded(bystanders_.port(), "/ws-count");
        EXPECT_TRUE(waitForCount(after, Bystanders::count, patient(3s))) << "uncounted when it ended";
        bystanders_.expectUnharmed();
    }
}

TEST_F(IdleContainment, ReadinessWaitThatFailsToArmIsArmedAgainAndEveryConnectionIsStillRead)
{
    const std::string failed =
        "readiness set: cannot wait for events: injected fault in a readiness set's wait; trying again, attempt 2 of 5";
    const std::string armedAgain = "readiness set: waiting for events again; attempts that failed: 1";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RawClient client = upgraded(bystanders_.port());
        RawClient arming = RawClient::connect(bystanders_.port());
        arming.send("GET /fault/readiness-wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(arming.readHttpResponse(false, patient(3s)).status, 204);

        // The ping's edge is taken in, and the wait after it fails once.
        expectPong(client, "first");
        EXPECT_EQ(loggedTimes(failed, round + 1, patient(3s)), round + 1) << bystanders_.server().log();
        EXPECT_EQ(loggedTimes(armedAgain, round + 1, patient(3s)), round + 1) << bystanders_.server().log();
        expectPong(client, "second");
        ASSERT_FALSE(HasFailure()) << "the loop's connections are no longer read";
        client.close(); // the bystanders' count leaves it out again
        bystanders_.expectUnharmed();
    }
}

TEST_F(IdleContainment, ReadinessWaitThatNeverArmsEndsTheProcessSayingWhy)
{
    RawClient client = upgraded(bystanders_.port());
    RawClient arming = RawClient::connect(bystanders_.port());
    arming.send("GET /fault/readiness-wait-always HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(arming.readHttpResponse(false, patient(3s)).status, 204);

    client.send(testsupport::maskedFrame(0x89, "the last"));
    EXPECT_EQ(bystanders_.server().waitExit(patient(5s)), 1) << bystanders_.server().log();
    const std::string log = bystanders_.server().log();
    for (int attempt = 2; attempt <= 5; ++attempt) {
        EXPECT_EQ(occurrences(log, "trying again, attempt " + std::to_string(attempt) + " of 5"), 1)
            << "attempt " << attempt << ":\n"
            << log;
    }
    EXPECT_EQ(occurrences(log, "readiness set: cannot wait for events after 5 attempts: injected fault in a "
                               "readiness set's wait; the upgraded connections on this event loop would no "
                               "longer be read"),
              1)
        << log;
}

} // namespace
