// WebSocketConnection over real sockets: a send that the socket cannot take whole fails at
// once and ends the connection, a close from another thread ends a pending read, and a pong
// that finds no room waits for it up to a second of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "websocket/connection.hpp"
#include "websocket/connection_task.hpp"

namespace {

namespace asio = boost::asio;
using websocket::WebSocketConnection;
using websocket::WriteError;

// The owner's read loop: reads until the first failure, then reports it.
websocket::ConnectionTask readUntilFailure(websocket::Upgraded&, WebSocketConnection& connection,
                                           std::promise<boost::system::error_code>& ended)
{
    for (;;) {
        auto message = co_await connection.nextMessage();
        if (message.failure) {
            ended.set_value(message.failure);
            co_return;
        }
    }
}

// `fd`, served by `loop`.
websocket::Upgraded adopt(int fd, asio::io_context& loop)
{
    return websocket::Upgraded(fd, http::readinessSetOf(loop.get_executor()));
}

// One accepted server-side socket and the raw client descriptor at its other end.
struct SocketPair {
    asio::io_context loop{1};
    http::Socket server{loop.get_executor()};
    int client = -1;

    explicit SocketPair(int clientReceiveBuffer = 0)
    {
        http::Acceptor acceptor(loop.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (clientReceiveBuffer > 0)
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(acceptor.local_endpoint().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        server = acceptor.accept();
    }
    ~SocketPair()
    {
        if (client >= 0)
            ::close(client);
    }
};

TEST(WebSocketConnectionSend, FrameTheSocketCannotTakeFailsAtOnceAndEndsTheConnection)
{
    SocketPair pair(/*clientReceiveBuffer=*/1024);
    int sendBuffer = 4096;
    ::setsockopt(pair.server.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    websocket::Upgraded socket = adopt(pair.server.release(), pair.loop);
    WebSocketConnection connection(socket);

    // The peer never reads: within a bounded number of frames the send buffer is full.
    const std::string_view message = "{\"count\":0}\n";
    boost::system::error_code failure;
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!failure && sent < 1'000'000 && std::chrono::steady_clock::now() < deadline) {
        failure = connection.sendText(message);
        if (!failure)
            ++sent;
    }
    ASSERT_EQ(failure, WriteError::wouldBlock) << failure.message();
    EXPECT_GT(sent, 0);
    // Final: later sends fail with the same error without touching the socket.
    EXPECT_EQ(connection.sendText(message), WriteError::wouldBlock);

    // The peer gets every frame that was sent whole, perhaps the part of the failed one
    // that the socket took, and then the end of the stream.
    std::string received;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(pair.client, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string frame = "\x81\x0c" + std::string(message);
    EXPECT_EQ(received.size() / frame.size(), static_cast<std::size_t>(sent));
    const std::size_t tail = received.size() % frame.size();
    EXPECT_EQ(received.substr(received.size() - tail), frame.substr(0, tail));
}

TEST(WebSocketConnectionClose, CloseFromAnotherThreadEndsAPendingReadAndIsHarmlessTwice)
{
    SocketPair pair;
    websocket::Upgraded socket = adopt(pair.server.release(), pair.loop);
    WebSocketConnection connection(socket);
    std::promise<boost::system::error_code> readResult;
    readUntilFailure(socket, connection, readResult);
    std::thread loopThread([&] { pair.loop.run(); });

    auto result = readResult.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    connection.close();
    connection.close();
    const bool ended = result.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    pair.loop.stop();
    loopThread.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(result.get());

    // After close, sending fails at once and reading fails with the same error as before.
    EXPECT_TRUE(connection.sendText("{\"count\":0}\n"));
    char byte;
    EXPECT_EQ(::recv(pair.client, &byte, 1, 0), 0); // the peer saw the end
}

// A ping the client sends, masked, and the pong that answers it.
std::string maskedPing(char fill)
{
    std::string frame = {'\x89', static_cast<char>(0x80 | 125), 1, 2, 3, 4};
    for (int i = 0; i < 125; ++i)
        frame.push_back(static_cast<char>(fill ^ (i % 4 + 1)));
    return frame;
}

std::string pong(char fill)
{
    return std::string{'\x8a', 125} + std::string(125, fill);
}

// Reads exactly `size` bytes from a blocking descriptor; fewer when the stream ends.
std::string readBytes(int fd, std::size_t size)
{
    std::string out;
    char chunk[4096];
    while (out.size() < size) {
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, size - out.size()), 0);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// A stream socket pair, so that every byte the client reads makes room for the server at
// once: the server end adopted as the connection's socket, the client end a blocking fd.
TEST(WebSocketConnectionControl, EachPongThatFindsNoRoomWaitsUpToASecondOfItsOwn)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    int sendBuffer = 4096; // a few pongs fill it
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    asio::io_context loop{1};
    const int client = ends[1];
    websocket::Upgraded socket = adopt(ends[0], loop);
    WebSocketConnection connection(socket);
    std::promise<boost::system::error_code> ended;
    readUntilFailure(socket, connection, ended);
    std::thread loopThread([&] { loop.run(); });
    auto result = ended.get_future();

    constexpr int pings = 60;
    std::string sent;
    std::string expected;
    for (int i = 0; i < pings; ++i) {
        sent += maskedPing(static_cast<char>('A' + i % 26));
        expected += pong(static_cast<char>('A' + i % 26));
    }
    ASSERT_EQ(::send(client, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));

    // The client reads nothing for 0.6 s: a pong waits for room from the start. Then it makes
    // room for one pong only: that one goes out, the next finds no room and waits again, from
    // within the same pass over the pings at hand. At 1.2 s, past the first pong's second but
    // within the second pong's, the client reads everything.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::string received = readBytes(client, pong('A').size());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    received += readBytes(client, expected.size() - received.size());
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes of pongs";
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the connection ended: " << result.get().message();

    // Still reading and answering.
    const std::string last = maskedPing('z');
    ASSERT_EQ(::send(client, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
    EXPECT_TRUE(readBytes(client, pong('z').size()) == pong('z'));

    connection.close();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    loop.stop();
    loopThread.join();
    ::close(client);
}

} // namespace
