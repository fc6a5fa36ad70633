// Abuse costs only the abusing connection: oversized and malformed requests, a body that never
// ends, a gibibyte message, an impossible frame length and ping floods, each among twenty held
// /ws connections and a /ws-count subscriber that must see nothing of it, while the server's
// memory stays where it was.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faults/bystanders.hpp"

namespace {

using namespace faults;
using testsupport::maskedFrame;
using testsupport::ServerProcess;
using testsupport::underSanitizer;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Sends as much of `data` as the socket takes before `deadline`, never blocking past it: the
// server may stop reading or end the connection midway. Returns the bytes taken.
std::size_t sendWithin(RawClient& client, std::string_view data, Clock::time_point deadline)
{
    std::size_t sent = 0;
    for (int rounds = 0; sent < data.size() && rounds < 1'000'000; ++rounds) {
        pollfd entry{client.fd(), POLLOUT, 0};
        const int ready = ::poll(&entry, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::send(client.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Sends `data` while reading what comes back, as a client that keeps up would, until all is
// sent and `expectBack` bytes have come, the connection ends, or the deadline passes.
std::string sendWhileReading(RawClient& client, std::string_view data, std::size_t expectBack,
                             Clock::time_point deadline)
{
    std::string back;
    std::size_t sent = 0;
    for (int rounds = 0; (sent < data.size() || back.size() < expectBack) && rounds < 1'000'000; ++rounds) {
        pollfd entry{client.fd(), static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
        const int ready = ::poll(&entry, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if (entry.revents & (POLLIN | POLLERR | POLLHUP)) {
            char chunk[64 * 1024];
            const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
            if (n > 0)
                back.append(chunk, static_cast<std::size_t>(n));
        }
        if (entry.revents & POLLOUT) {
            const ssize_t n =
                ::send(client.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                break;
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
    }
    return back;
}

std::string repeated(std::string_view unit, std::size_t times)
{
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// What a case gets: the server's port, and the peak of its resident size, which the cases that
// stream for long sample on the way.
struct Scene {
    const ServerProcess& server;
    long peakResident;

    std::uint16_t port() const { return server.port(); }
    void sampleMemory() { peakResident = std::max(peakResident, server.residentBytes()); }
};

// Each row on its own connection: the refusal, then the end of the connection.
struct Refusal {
    const char* name;
    std::string request;
    int status;
};

void expectRefusedAndClosed(Scene& scene, const Refusal& refusal)
{
    SCOPED_TRACE(refusal.name);
    RawClient client = RawClient::connect(scene.port());
    // The server may refuse and close while the tail is still on its way.
    sendWithin(client, refusal.request, Clock::now() + patient(5s));
    const auto response = client.readHttpResponse(false, patient(3s));
    EXPECT_EQ(response.status, refusal.status) << response.head;
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_TRUE(client.waitClosed(patient(3s)));
}

constexpr std::size_t headerLimit = 1 << 20;

void headerBlockPastTheLimit(Scene& scene)
{
    std::string manyLines = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; manyLines.size() <= headerLimit + 64 * 1024; ++i)
        manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    manyLines += "\r\n";
    const Refusal cases[] = {
        {"many ordinary header lines", manyLines, 431},
        {"method longer than the whole block", std::string(headerLimit + 4096, 'M') + " / HTTP/1.1\r\n\r\n", 431},
    };
    // Thrice: what the allocator keeps from one refused block serves the next; what a refusal
    // leaked would add up.
    for (int round = 0; round < 3; ++round)
        for (const Refusal& c : cases)
            expectRefusedAndClosed(scene, c);
}

void malformedRequestLines(Scene& scene)
{
    const std::string host = "Host: 127.0.0.1\r\n\r\n";
    const Refusal cases[] = {
        {"TLS hello", bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03}) + "\r\n\r\n", 400},
        {"no version", "GET /\r\n" + host, 400},
        {"version 1.x", "GET / HTTP/1.x\r\n" + host, 400},
        {"version 2.0", "GET / HTTP/2.0\r\n" + host, 400},
        {"bare line feeds", "\n\nGET\n/\nHTTP/1.1\n\n", 400},
        {"NUL in the method", std::string("GE\0T / HTTP/1.1\r\n", 17) + host, 400},
        {"NUL in the target", std::string("GET /w\0s HTTP/1.1\r\n", 19) + host, 400},
        {"spaces only", "   \r\n" + host, 400},
    };
    for (const Refusal& c : cases)
        expectRefusedAndClosed(scene, c);
}

void endlessChunkedBody(Scene& scene)
{
    constexpr std::size_t total = 64 << 20;
    RawClient client = RawClient::connect(scene.port());
    client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string burst = repeated("10000\r\n" + std::string(0x10000, 'c') + "\r\n", 8);
    const auto deadline = Clock::now() + patient(10s);
    std::size_t sent = 0;
    for (int i = 0; sent < total && i < 1000; ++i) {
        const std::size_t took = sendWithin(client, burst, deadline);
        sent += took;
        if (took < burst.size())
            break;
        if (i % 16 == 15)
            scene.sampleMemory();
    }
    EXPECT_GE(sent, total) << "the server stopped taking the body";
    EXPECT_EQ(client.readAvailable(0ms), "") << "an answer before the body ended";
    client.abort();
}

void gibibyteMessage(Scene& scene)
{
    constexpr std::uint64_t length = std::uint64_t{1} << 30;
    constexpr std::array<std::uint8_t, 4> mask{0x5a, 0xa5, 0x3c, 0xc3};
    std::string header = bytes({0x82, 0x80 | 127});
    for (int shift = 56; shift >= 0; shift -= 8)
        header.push_back(static_cast<char>((length >> shift) & 0xff));
    header.append(mask.begin(), mask.end());
    // A zero payload, masked: the mask over and over.
    const std::string block = repeated(std::string(mask.begin(), mask.end()), (8 << 20) / mask.size());

    RawClient client = upgraded(scene.port());
    client.send(header);
    const auto deadline = Clock::now() + patient(60s);
    std::uint64_t sent = 0;
    for (int i = 0; sent < length && i < 1024; ++i) {
        const std::size_t size = std::min<std::uint64_t>(block.size(), length - sent);
        const std::string_view part = std::string_view(block).substr(0, size);
        const std::size_t took = sendWithin(client, part, deadline);
        sent += took;
        if (took < part.size())
            break;
        if (i % 8 == 7)
            scene.sampleMemory();
    }
    ASSERT_EQ(sent, length) << "the server stopped reading";
    expectPong(client, "after the message");
}

void lengthWithTopBitSet(Scene& scene)
{
    for (int top : {0x80, 0xff}) {
        SCOPED_TRACE(top);
        RawClient client = upgraded(scene.port());
        client.send(bytes({0x82, 0x80 | 127, top, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 9, 8, 7, 6}) + "payload");
        const Ending ending = readToEnd(client, patient(3s));
        EXPECT_TRUE(ending.closed);
        EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);
    }
}

// 100 pings of 125 bytes, each payload different, and the pongs that answer them.
struct PingBurst {
    static constexpr std::size_t count = 100;
    std::string pings;
    std::string pongs;

    PingBurst()
    {
        for (std::size_t i = 0; i < count; ++i) {
            std::string payload(125, static_cast<char>('a' + i % 26));
            payload.replace(0, 3, std::to_string(100 + i));
            pings += maskedFrame(0x89, payload, {static_cast<std::uint8_t>(i), 0x11, 0x22, 0x33});
            pongs += bytes({0x8a, 125}) + payload;
        }
    }
};

void unreadPingFlood(Scene& scene)
{
    const PingBurst burst;
    RawClient client = upgraded(scene.port());
    const auto deadline = Clock::now() + patient(10s);
    std::size_t pings = 0;
    // Until the server stops taking them: at first its pongs fill the buffers, then it ends the
    // connection. 200,000 pings (26 MB) would be far more than all the buffers in between.
    for (int i = 0; i < 2000; ++i) {
        const std::size_t took = sendWithin(client, burst.pings, deadline);
        pings += took / (burst.pings.size() / burst.count);
        if (took < burst.pings.size())
            break;
        if (i % 64 == 63)
            scene.sampleMemory();
    }
    const Ending ending = readToEnd(client, patient(5s));
    EXPECT_TRUE(ending.closed) << "still open after " << pings << " pings and " << ending.bytes.size()
                               << " bytes of pongs";
    EXPECT_LT(ending.bytes.size(), pings * (burst.pongs.size() / burst.count)) << "every ping was answered";
    // What came is the pongs in order, the last one perhaps cut short by the end.
    const std::string expected = repeated(burst.pongs, ending.bytes.size() / burst.pongs.size() + 1);
    EXPECT_TRUE(expected.starts_with(ending.bytes)) << "not the pongs, in order";
}

// The client stops reading until the server stops taking its pings (a pong waits for room),
// then reads again well within that pong's second: every ping is answered, in order, and
// the connection stays.
void pausedReaderCatchesUp(Scene& scene)
{
    const PingBurst burst;
    RawClient client = upgraded(scene.port());
    const auto deadline = Clock::now() + patient(10s);
    std::size_t bursts = 0;
    std::size_t tookOfLast = burst.pings.size();
    for (int i = 0; i < 2000 && tookOfLast == burst.pings.size() && Clock::now() < deadline; ++i) {
        // 200 ms without progress: the server has stopped reading.
        tookOfLast = sendWithin(client, burst.pings, Clock::now() + 200ms);
        ++bursts;
        if (i % 64 == 63)
            scene.sampleMemory();
    }
    ASSERT_LT(tookOfLast, burst.pings.size()) << "the server never stopped taking pings";
    const std::string pongs = repeated(burst.pongs, bursts);
    const std::string back = sendWhileReading(client, std::string_view(burst.pings).substr(tookOfLast),
                                              pongs.size(), Clock::now() + patient(10s));
    scene.sampleMemory();
    EXPECT_EQ(back.size(), pongs.size());
    EXPECT_TRUE(back == pongs) << "not the pongs, in order";
    expectPong(client, "after the pause");
}

void pingFloodReadAlong(Scene& scene)
{
    constexpr std::size_t bursts = 200;
    const PingBurst burst;
    RawClient client = upgraded(scene.port());
    const std::string pongs = repeated(burst.pongs, bursts);
    const std::string back =
        sendWhileReading(client, repeated(burst.pings, bursts), pongs.size(), Clock::now() + patient(10s));
    scene.sampleMemory();
    EXPECT_EQ(back.size(), pongs.size());
    EXPECT_TRUE(back == pongs) << "not the pongs, in order";
    expectPong(client, "after the flood");
}

// Resident growth allowed to a case, peak during it or left after. Cases measure at most 8 KiB:
// 1 MiB leaves room for allocator noise and still catches any message or body held.
constexpr long allowance = 1 << 20;
// A refused block grows a read buffer by doubling past 1 MiB, and each event loop's malloc
// arena keeps the freed buffer for its next one: measured 2.1 MiB per loop that has served
// one, the same after two refusals or six. The server runs one loop per core.
const long headerBlockAllowance = (3L << 20) * std::max(1u, std::thread::hardware_concurrency());

struct AbuseCase {
    const char* name;
    void (*run)(Scene&);
    long allowance;
};

void PrintTo(const AbuseCase& abuse, std::ostream* out)
{
    *out << abuse.name;
}

const AbuseCase abuses[] = {
    {"HeaderBlockPastTheLimit", headerBlockPastTheLimit, headerBlockAllowance},
    {"MalformedRequestLines", malformedRequestLines, allowance},
    {"EndlessChunkedBody", endlessChunkedBody, allowance},
    {"GibibyteMessage", gibibyteMessage, allowance},
    {"LengthWithTopBitSet", lengthWithTopBitSet, allowance},
    {"UnreadPingFlood", unreadPingFlood, allowance},
    {"PingFloodReadAlong", pingFloodReadAlong, allowance},
    {"PausedReaderCatchesUp", pausedReaderCatchesUp, allowance},
};

class Abuse : public ::testing::TestWithParam<AbuseCase> {
protected:
    void SetUp() override { bystanders_.start(); }

    Bystanders bystanders_;
};

TEST_P(Abuse, CostsOnlyTheAbusiveConnection)
{
    ServerProcess& server = bystanders_.server();
    Scene scene{server, server.residentBytes()};
    const long before = scene.peakResident;
    ASSERT_GT(before, 0);

    GetParam().run(scene);

    bystanders_.expectUnharmed();
    scene.sampleMemory();
    if (!underSanitizer()) {
        EXPECT_LE(scene.peakResident - before, GetParam().allowance)
            << "resident before " << before << ", peak " << scene.peakResident;
    }
    EXPECT_FALSE(server.waitExit(100ms).has_value()) << server.log();
}

INSTANTIATE_TEST_SUITE_P(, Abuse, ::testing::ValuesIn(abuses),
                         [](const ::testing::TestParamInfo<AbuseCase>& info) { return std::string(info.param.name); });

} // namespace
