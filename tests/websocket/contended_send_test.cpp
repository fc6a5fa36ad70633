// The write lock under contention: several threads take it at once and each gets it in turn,
// alone, and is woken when it is its turn; sendText from several threads while the owner
// answers pings on its own loop puts every frame on the wire whole and in each thread's
// order. Every wait has a deadline: a lost wake-up fails the test instead of hanging it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_listener.hpp"
#include "support/raw_client.hpp"
#include "support/sanitizer.hpp"
#include "websocket/bounded_threads.hpp"
#include "websocket/connection.hpp"
#include "websocket/connection_task.hpp"
#include "websocket/write_lock.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::patient;
using websocket::WebSocketConnection;
using websockettest::BoundedThreads;

TEST(WriteLock, ContendedLockIsHeldByOneThreadAtATimeAndWakesItsWaiters)
{
    constexpr int threads = 4;
    constexpr int rounds = 5000;
    struct Shared {
        websocket::WriteLock lock;
        int holders = 0; // guarded by lock; more than one at a time is the fault
        long total = 0;  // guarded by lock
        std::atomic<int> overlaps{0};
    };
    auto shared = std::make_shared<Shared>();
    BoundedThreads workers;
    for (int t = 0; t < threads; ++t) {
        workers.start([shared] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard guard(shared->lock);
                if (++shared->holders != 1)
                    ++shared->overlaps;
                ++shared->total;
                // Hold it across a reschedule, so that the others give up spinning and sleep.
                std::this_thread::yield();
                --shared->holders;
            }
        });
    }
    ASSERT_TRUE(workers.joinBy(std::chrono::steady_clock::now() + patient(10s)))
        << "a thread still waits for the lock: a waiter was not woken";
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->total, long{threads} * rounds);
}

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

// A loopback TCP connection: the accepted end (non-blocking) and the client's (blocking),
// both with buffers large enough for everything the test sends without reading.
struct TcpPair {
    int server = -1;
    int client = -1;
};

TcpPair connectedPair(const testsupport::LoopbackListener& listener)
{
    constexpr int buffer = 1 << 20;
    TcpPair pair;
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pair.server = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(pair.server, 0);
    ::setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    return pair;
}

std::string pingPayload(int index)
{
    char text[16];
    std::snprintf(text, sizeof text, "ping %06d", index);
    return text;
}

std::string textPayload(int sender, int index)
{
    char text[24];
    std::snprintf(text, sizeof text, "sender %d %06d", sender, index);
    return text;
}

// What the client saw: each sender's frames and the pongs, each in its own order.
struct Received {
    std::vector<int> textsFrom; // per sender, how many arrived, each the next one due
    int pongs = 0;
    std::string firstFault; // the first frame that was not one of those due
};

// Reads the server's frames (unmasked, shorter than 126 bytes) until every one expected has
// come, a frame is not one of those due, the stream ends, or `deadline` passes.
Received readFrames(int fd, int senders, int texts, int pings, std::chrono::steady_clock::time_point deadline)
{
    Received seen;
    seen.textsFrom.assign(senders, 0);
    const auto complete = [&] {
        for (int count : seen.textsFrom)
            if (count < texts)
                return false;
        return seen.pongs == pings;
    };
    // Whether `frame` is the next pong, or the next text of the sender it names.
    const auto isDue = [&](std::uint8_t first, const std::string& payload) {
        if (first == 0x8a && payload == pingPayload(seen.pongs)) {
            ++seen.pongs;
            return true;
        }
        const int sender = payload.size() > 7 ? payload[7] - '0' : -1;
        if (first != 0x81 || sender < 0 || sender >= senders || payload != textPayload(sender, seen.textsFrom[sender]))
            return false;
        ++seen.textsFrom[sender];
        return true;
    };
    std::string buffer;
    while (!complete() && seen.firstFault.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t at = 0;
        while (seen.firstFault.empty() && buffer.size() - at >= 2 &&
               buffer.size() - at >= 2 + std::size_t(std::uint8_t(buffer[at + 1]))) {
            const auto first = std::uint8_t(buffer[at]);
            const std::string payload = buffer.substr(at + 2, std::uint8_t(buffer[at + 1]));
            at += 2 + payload.size();
            if (!isDue(first, payload))
                seen.firstFault = "frame " + std::to_string(first) + " '" + payload + "' out of turn";
        }
        buffer.erase(0, at);
    }
    return seen;
}

TEST(WebSocketConnectionContention, SendsFromSeveralThreadsBesideTheOwnersPongsArriveWhole)
{
    constexpr int senders = 4;
    constexpr int texts = 5000;
    constexpr int pings = 1000;
    // Everything the threads touch; a thread left hanging keeps it alive.
    struct Shared {
        asio::io_context loop{1};
        testsupport::LoopbackListener listener;
        TcpPair ends = connectedPair(listener);
        websocket::Upgraded socket{ends.server, http::readinessSetOf(loop.get_executor())};
        WebSocketConnection connection{socket};
        std::promise<boost::system::error_code> ended;
        std::vector<std::string> sendFailures = std::vector<std::string>(senders);
        Received received;
        ~Shared() { ::close(ends.client); }
    };
    auto shared = std::make_shared<Shared>();
    ASSERT_GE(shared->ends.server, 0);
    readUntilFailure(shared->socket, shared->connection, shared->ended);
    auto readEnded = shared->ended.get_future();

    BoundedThreads loopThread;
    loopThread.start([shared] { shared->loop.run(); });
    const auto deadline = std::chrono::steady_clock::now() + patient(10s);
    BoundedThreads clients;
    clients.start([shared, deadline] {
        shared->received = readFrames(shared->ends.client, senders, texts, pings, deadline);
    });
    clients.start([shared] {
        for (int i = 0; i < pings; ++i) {
            const std::string ping = testsupport::maskedFrame(0x89, pingPayload(i));
            if (::send(shared->ends.client, ping.data(), ping.size(), MSG_NOSIGNAL) != ssize_t(ping.size()))
                return;
        }
    });
    for (int s = 0; s < senders; ++s) {
        clients.start([shared, s] {
            for (int i = 0; i < texts; ++i) {
                if (auto failure = shared->connection.sendText(textPayload(s, i))) {
                    shared->sendFailures[s] = "frame " + std::to_string(i) + ": " + failure.message();
                    return;
                }
            }
        });
    }
    const bool allEnded = clients.joinBy(deadline + 1s);
    if (!allEnded) {
        shared->loop.stop();
        FAIL() << "a sender or the client still runs past the deadline: a waiter for the write lock was not woken";
    }
    for (int s = 0; s < senders; ++s)
        EXPECT_EQ(shared->sendFailures[s], "") << "sender " << s;
    const Received& received = shared->received;
    EXPECT_EQ(received.firstFault, "");
    for (int s = 0; s < senders; ++s)
        EXPECT_EQ(received.textsFrom[s], texts) << "sender " << s;
    EXPECT_EQ(received.pongs, pings);

    shared->connection.close();
    EXPECT_EQ(readEnded.wait_for(patient(3s)), std::future_status::ready) << "the owner's read did not end";
    shared->loop.stop();
    EXPECT_TRUE(loopThread.joinBy(std::chrono::steady_clock::now() + patient(3s)));
}

} // namespace
