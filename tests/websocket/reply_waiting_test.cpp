// A read whose control reply waits for room in a full send buffer still hears what arrives
// meanwhile: a ping, a close, a frame that breaks the protocol or the end of the stream that
// comes in while a pong waits is answered once the client reads again. The test turns the
// connection's loop itself, so each input arrives at the moment it means to.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/sanitizer.hpp"
#include "websocket/connection.hpp"
#include "websocket/connection_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::maskedFrame;
using testsupport::patient;
using websocket::ReadError;
using websocket::WebSocketConnection;

// The owner's read loop: reads until the first failure, then keeps it in `ended`.
websocket::ConnectionTask readUntilFailure(websocket::Upgraded&, WebSocketConnection& connection,
                                           std::optional<boost::system::error_code>& ended)
{
    for (;;) {
        auto message = co_await connection.nextMessage();
        if (message.failure) {
            ended = message.failure;
            co_return;
        }
    }
}

struct Ends {
    int server = -1;
    int client = -1;
};

// A stream socket pair whose server end has the smallest send buffer the kernel grants (a
// dozen small frames fill it); both ends non-blocking.
Ends smallSendBufferPair()
{
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    int sendBuffer = 1;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    return {ends[0], ends[1]};
}

// One connection over such a pair, read by its owner; the test turns its loop.
class SmallSendBuffer {
public:
    SmallSendBuffer()
        : ends_(smallSendBufferPair()),
          socket_(ends_.server, http::readinessSetOf(loop_.get_executor())),
          connection_(socket_)
    {
        readUntilFailure(socket_, connection_, ended_);
    }
    ~SmallSendBuffer()
    {
        // The owner's frame points at the connection: let the read end before both go.
        connection_.close();
        turnUntil([&] { return ended_.has_value(); }, patient(3s));
        ::close(ends_.client);
    }

    // Turns the loop in short steps until `done()` holds or `timeout` passes; whether it holds.
    template <typename Done>
    bool turnUntil(Done done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            loop_.restart();
            loop_.run_for(1ms);
        }
        return true;
    }

    // Takes in what has arrived and is ready, then returns: one turn of the loop.
    void turnOnce()
    {
        loop_.restart();
        loop_.poll();
    }

    void send(const std::string& bytes)
    {
        ASSERT_EQ(::send(ends_.client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void endStream() { ASSERT_EQ(::shutdown(ends_.client, SHUT_WR), 0); }

    // Bytes that have reached the client and wait there unread.
    int unread() const
    {
        int size = 0;
        ::ioctl(ends_.client, FIONREAD, &size);
        return size;
    }

    // Reads, turning the loop meanwhile, until `size` bytes have come or `timeout` passes.
    std::string receive(std::size_t size, std::chrono::milliseconds timeout)
    {
        std::string received;
        turnUntil(
            [&] {
                char chunk[4096];
                ssize_t n;
                while (received.size() < size && (n = ::recv(ends_.client, chunk, sizeof chunk, 0)) > 0)
                    received.append(chunk, static_cast<std::size_t>(n));
                return received.size() >= size;
            },
            timeout);
        return received;
    }

    const std::optional<boost::system::error_code>& ended() const { return ended_; }

private:
    asio::io_context loop_{1};
    Ends ends_;
    websocket::Upgraded socket_;
    WebSocketConnection connection_;
    std::optional<boost::system::error_code> ended_;
};

std::string pong(const std::string& payload)
{
    return std::string{'\x8a', static_cast<char>(payload.size())} + payload;
}

std::string burstPayload(int i)
{
    return std::to_string(1000 + i);
}

// Pings that come in one read (under the 1,024-byte buffer, so that the read leaves the socket
// empty) and whose pongs are many more than the send buffer takes.
constexpr int burst = 30;

struct Case {
    const char* name;
    std::string input;                // arrives while a pong waits; empty: the client ends its stream
    std::string reply;                // what the client gets after the pongs
    std::optional<ReadError> ending;  // how the read ends; none: it goes on
};

TEST(WebSocketConnectionReplyWaiting, InputThatArrivesWhileAReplyWaitsForRoomIsAnswered)
{
    const std::string protocolClose = std::string{'\x88', 14, '\x03', '\xea'} + "bad opcode 3";
    const Case cases[] = {
        {"a ping", maskedFrame(0x89, "late"), pong("late"), std::nullopt},
        {"a close", maskedFrame(0x88, "\x03\xe8"), "\x88\x02\x03\xe8", ReadError::closed},
        {"a frame that breaks the protocol", maskedFrame(0x83, ""), protocolClose, ReadError::protocol},
        {"the end of the stream", "", "", ReadError::abnormalClose},
    };
    std::string pings;
    std::string pongs;
    for (int i = 0; i < burst; ++i) {
        pings += maskedFrame(0x89, burstPayload(i));
        pongs += pong(burstPayload(i));
    }
    ASSERT_LT(pings.size(), WebSocketConnection::readBufferSize);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallSendBuffer pair;
        pair.send(pings);
        ASSERT_TRUE(pair.turnUntil([&] { return pair.unread() > 0; }, patient(3s))) << "no pong at all";
        // The pass over the pings is over once a pong has arrived: those that fitted are here.
        ASSERT_LT(pair.unread(), static_cast<int>(pongs.size())) << "the send buffer took every pong";

        if (c.input.empty())
            pair.endStream();
        else
            pair.send(c.input);
        pair.turnOnce(); // the input's edge comes while the pong still waits

        const std::string expected = pongs + c.reply;
        const std::string received = pair.receive(expected.size(), patient(3s));
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "after " << received.size() << " bytes of " << expected.size();
        if (c.ending) {
            EXPECT_TRUE(pair.turnUntil([&] { return pair.ended().has_value(); }, patient(3s)))
                << "the read did not end";
            EXPECT_EQ(pair.ended().value_or(boost::system::error_code()), make_error_code(*c.ending));
        } else {
            EXPECT_FALSE(pair.ended().has_value()) << pair.ended()->message();
        }
    }
}

} // namespace
