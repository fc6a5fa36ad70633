// An exception that escapes one connection's handling ends that connection only: the server
// logs one line naming the peer and the exception, and every other connection, the count
// and the broadcaster go on. The faults are injected by a test build of the server with
// routes that throw, beside twenty held connections and a subscriber.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "faults/bystanders.hpp"

namespace {

using namespace faults;

class Containment : public ::testing::Test {
protected:
    void SetUp() override { bystanders_.start({.binary = WSTALLY_FAULT_SERVER}); }

    bool logged(const std::string& line)
    {
        return bystanders_.server().waitForLog(line, patient(3s));
    }

    // The server's open descriptors once the connections the test closed are gone from it too.
    int descriptorsSettledAt(int expected)
    {
        const auto deadline = Clock::now() + patient(3s);
        int open = bystanders_.server().openDescriptors();
        for (int polls = 0; open != expected && polls < 1000 && Clock::now() < deadline; ++polls) {
            std::this_thread::sleep_for(10ms);
            open = bystanders_.server().openDescriptors();
        }
        return open;
    }

    Bystanders bystanders_;
};

TEST_F(Containment, ExceptionInAHandlerEndsOnlyItsConnection)
{
    const int descriptorsBefore = bystanders_.server().openDescriptors();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RawClient client = RawClient::connect(bystanders_.port());
        client.send("GET /fault/http HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const Ending ending = readToEnd(client, patient(3s));
        EXPECT_TRUE(ending.closed);
        EXPECT_EQ(ending.bytes, "") << "no reply to a request whose handler threw";
        EXPECT_TRUE(logged("http: exception serving " + peerText(client) + ": injected fault in a handler"))
            << bystanders_.server().log();
        bystanders_.expectUnharmed();
    }
    EXPECT_EQ(descriptorsSettledAt(descriptorsBefore), descriptorsBefore) << "a connection left behind";
}

TEST_F(Containment, ExceptionInAnUpgradedConnectionEndsOnlyItAndUncountsIt)
{
    const int descriptorsBefore = bystanders_.server().openDescriptors();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RawClient faulty = upgraded(bystanders_.port(), "/fault/ws");
        RawClient counter = upgraded(bystanders_.port(), "/ws-count");
        // Counted (and later uncounted) by the connection's own loop, which another loop may
        // see a moment after the client saw the 101 (or the end).
        EXPECT_TRUE(waitForCount(counter, Bystanders::count + 1, patient(3s))) << "counted like a load connection";

        faulty.send(testsupport::maskedFrame(0x81, "the message that throws"));
        const Ending ending = readToEnd(faulty, patient(3s));
        EXPECT_TRUE(ending.closed);
        EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);
        EXPECT_TRUE(logged("websocket: exception serving " + peerText(faulty) + ": injected fault in a connection"))
            << bystanders_.server().log();
        RawClient after = upgraded(bystanders_.port(), "/ws-count");
        EXPECT_TRUE(waitForCount(after, Bystanders::count, patient(3s))) << "uncounted when it ended";
        bystanders_.expectUnharmed();
    }
    EXPECT_EQ(descriptorsSettledAt(descriptorsBefore), descriptorsBefore) << "a connection left behind";
}

} // namespace
