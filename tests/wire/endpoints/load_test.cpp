// /ws under bulk: a long message streamed in fragments must not grow the server's memory, and
// an independent client library (python3 websockets) opens, counts and closes connections.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace {

using namespace endpoints;
using testsupport::maskedFrame;
using testsupport::readWholeFile;
using testsupport::ServerProcess;

void expectPong(RawClient& client, const std::string& payload)
{
    // TCP keeps the order, so the pong also proves that the server has got through everything sent
    // before the ping; the memory readings below rely on that.
    client.send(maskedFrame(0x89, payload));
    EXPECT_EQ(client.readExactly(2 + payload.size()), bytes({0x8a, static_cast<int>(payload.size())}) + payload);
}

TEST(EndpointLoad, LongMessageIsNotHeldInMemory)
{
    constexpr std::size_t fragment = 64 * 1024;
    constexpr std::size_t fragments = 8 * 1024 * 1024 / fragment;
    // 8 MiB in 64 KiB pieces is 128 fragments. The allowance is an eighth of the message, so a
    // server that gathered the message would go well past it.
    constexpr long allowance = 1024 * 1024;

    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    RawClient subscriber = upgraded(server.port(), "/ws-count");
    ASSERT_EQ(readCount(subscriber), 0);
    RawClient client = upgraded(server.port());

    // One short fragmented message first, so buffers any message needs already exist.
    std::string payload(fragment, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 131 % 251);
    client.send(maskedFrame(0x02, payload, {7, 1, 9, 3}) + maskedFrame(0x80, payload, {2, 4, 6, 8}));
    expectPong(client, "warm");
    const long before = server.residentBytes();
    ASSERT_GT(before, 0);

    long peak = before;
    for (std::size_t i = 0; i < fragments; ++i) {
        // Fragment 0 opens a binary message (0x02), 1 to 126 continue it (0x00) and 127 carries
        // FIN (0x80).
        const std::uint8_t first = i == 0 ? 0x02 : (i + 1 == fragments ? 0x80 : 0x00);
        client.send(maskedFrame(first, payload, {static_cast<std::uint8_t>(i), 0x5a, 0xa5, 0x33}));
        // A sample every 512 KiB can catch a peak that is freed again before the end.
        if (i % 8 == 7)
            peak = std::max(peak, server.residentBytes());
    }
    expectPong(client, "after");
    peak = std::max(peak, server.residentBytes());
    EXPECT_LE(peak - before, allowance) << "resident before " << before << ", peak " << peak;

    // Still open and still counted.
    RawClient late = upgraded(server.port(), "/ws-count");
    // The count is one although three connections are open: /ws-count subscribers are left out,
    // and the /ws client remains.
    EXPECT_EQ(readCount(late), 1);
    expectPong(client, "still");
}

TEST(EndpointInterop, PythonWebsocketsClientsAreCountedAndClosed)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());

    // mkostemp writes the chosen name over the X's, so this has to be a writable array.
    char outputPath[] = "/tmp/wstally-interop-XXXXXX";
    const int outputFd = ::mkostemp(outputPath, O_CLOEXEC);
    ASSERT_GE(outputFd, 0);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = testsupport::spawnProcess({INTEROP_PYTHON, INTEROP_SCRIPT, std::to_string(server.port())},
                                                {nullFd, outputFd, outputFd});
    ::close(outputFd);
    ::close(nullFd);
    ASSERT_GT(pid, 0);

    const std::optional<int> status = testsupport::waitForExit(pid, 30s);
    // Killing and reaping first means that the output is final when read, and that the script
    // doesn't outlive the test.
    if (!status)
        testsupport::killAndReap(pid);
    // Read and unlinked before the assertions, which may return early and would leave the file
    // behind.
    const std::string output = readWholeFile(outputPath);
    ::unlink(outputPath);
    ASSERT_TRUE(status.has_value()) << "the script ran past 30 s:\n" << output;
    // Exit status 77 is the usual convention for a skipped test; the script's output becomes the
    // reason.
    if (*status == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(*status, 0) << output;
    EXPECT_EQ(server.log().find("error"), std::string::npos) << server.log();
}

} // namespace
