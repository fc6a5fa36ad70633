// The 101 response as a slow or odd server sends it: in pieces with pauses between them,
// with a frame right behind the head, or with a head too long to be a handshake answer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_listener.hpp"
#include "tool_process.hpp"
#include "websocket/handshake.hpp"

namespace {

using namespace std::chrono_literals;

// Answers every handshake on its own thread, sending `pieces(accept)` one after the other
// 50 ms apart, then holds the connection until the client closes it.
class PiecewiseServer {
public:
    using Pieces = std::vector<std::string> (*)(const std::string& acceptValue);

    explicit PiecewiseServer(Pieces pieces) : pieces_(pieces)
    {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~PiecewiseServer()
    {
        stopping_ = true;
        acceptor_.join();
        for (std::thread& connection : connections_)
            connection.join();
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener_.port()) + "/ws"; }

private:
    // Bounded by the run's patience: polls in 50 ms steps until the destructor stops it.
    void acceptLoop()
    {
        while (!stopping_) {
            pollfd ready{listener_.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1)
                continue;
            const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                connections_.emplace_back([this, client] { answer(client); });
        }
    }

    void answer(int client)
    {
        std::string request;
        char buffer[1024];
        for (int reads = 0; reads < 100 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string keyName = "Sec-WebSocket-Key: ";
        const auto at = request.find(keyName);
        const std::string key = at == std::string::npos ? "" : request.substr(at + keyName.size(), 24);
        for (const std::string& piece : pieces_(websocket::acceptValue(key))) {
            ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);
        }
        // Hold until the client ends the connection or the test ends, at most 10 s.
        for (int waits = 0; waits < 200 && !stopping_; ++waits) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 50) == 1 && ::recv(client, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        ::close(client);
    }

    Pieces pieces_;
    testsupport::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_; // touched by the acceptor thread only, joined after it
};

std::string head(const std::string& acceptValue)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + acceptValue + "\r\n\r\n";
}

std::vector<std::string> inThreePieces(const std::string& acceptValue)
{
    // A {"count":7} text frame follows the head in the last piece.
    const std::string all = head(acceptValue) + std::string("\x81\x0b{\"count\":7}", 13);
    return {all.substr(0, 9), all.substr(9, 60), all.substr(69)};
}

std::vector<std::string> splitInsideTheBlankLine(const std::string& acceptValue)
{
    const std::string all = head(acceptValue);
    return {all.substr(0, all.size() - 3), all.substr(all.size() - 3)};
}

std::vector<std::string> overlongHead(const std::string& acceptValue)
{
    const std::string all = head(acceptValue);
    const std::string padding = "X-Padding: " + std::string(2100, 'p') + "\r\n";
    return {all.substr(0, all.size() - 2) + padding, padding + "\r\n"};
}

TEST(ResponsePiecesTest, HeadsArrivingInPiecesAreReassembled)
{
    for (auto pieces : {inThreePieces, splitInsideTheBlankLine}) {
        PiecewiseServer server(pieces);
        const auto run = tooltest::runTool(
            {"--connections", "4", "--procs", "1", "--hold", "200ms", "--close", "abort", "--json",
             server.url()},
            10s);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("\"opened\":4"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\"dropped\":0"), std::string::npos) << run.out;
    }
}

TEST(ResponsePiecesTest, HeadLongerThan4096BytesFailsTheHandshake)
{
    PiecewiseServer server(overlongHead);
    const auto run = tooltest::runTool({"--connections", "2", "--procs", "1", server.url()}, 10s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("response head longer than 4096 bytes"), std::string::npos) << run.err;
}

} // namespace
