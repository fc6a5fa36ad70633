// A server with twenty held /ws connections and a /ws-count subscriber beside them, for tests
// whose requests must cost those bystanders nothing: after each one the server still runs,
// every held connection answers a ping, and the count still says twenty.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/sanitizer.hpp"
#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace faults {

using namespace endpoints;
using testsupport::patient;

// "127.0.0.1:PORT" of the client's own end, as the server sees its peer.
inline std::string peerText(const RawClient& client)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &size);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// A ping with `payload` and its pong, read back whole.
inline void expectPong(RawClient& client, const std::string& payload)
{
    client.send(testsupport::maskedFrame(0x89, payload));
    EXPECT_EQ(hex(client.readExactly(2 + payload.size(), patient(3s))),
              hex(bytes({0x8a, static_cast<int>(payload.size())}) + payload));
}

class Bystanders {
public:
    static constexpr int count = 20;

    // Starts `binary` (the server by default) and opens the bystanders; fails the test if
    // either goes wrong.
    void start(testsupport::ServerOptions options = {})
    {
        server_ = testsupport::ServerProcess::start(std::move(options));
        ASSERT_TRUE(server_.running());
        for (int i = 0; i < count; ++i)
            held_.push_back(upgraded(server_.port()));
        subscriber_ = upgraded(server_.port(), "/ws-count");
        ASSERT_TRUE(waitForCount(subscriber_, count, patient(3s)));
    }

    testsupport::ServerProcess& server() { return server_; }
    std::uint16_t port() const { return server_.port(); }

    void expectUnharmed()
    {
        ASSERT_FALSE(server_.waitExit(std::chrono::milliseconds(100)).has_value()) << server_.log();
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("bystander " + std::to_string(i));
            expectPong(held_[i], "bystander " + std::to_string(i));
        }
        // A tick after what the test did, not one that waited unread meanwhile.
        subscriber_.readAvailable(0ms);
        EXPECT_TRUE(waitForCount(subscriber_, count, patient(3s)));
        RawClient fresh = upgraded(server_.port(), "/ws-count");
        EXPECT_EQ(readCount(fresh, patient(3s)), count);
    }

private:
    testsupport::ServerProcess server_;
    std::vector<RawClient> held_;
    RawClient subscriber_;
};

} // namespace faults
