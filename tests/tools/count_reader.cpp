// Count frames are short text frames: 0x81, a 7-bit length, {"count":N} and a line feed.
#include "count_reader.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tooltest {

// Holds /ws connections open and reads the counts that /ws-count announces. openWebSockets()
// returns upgraded clients, which the caller must keep for as long as they are to be counted. A
// CountReader subscribes when it is built; waitFor() then calls nextCount(), which takes one frame
// off the connection per call.
std::vector<testsupport::RawClient> openWebSockets(std::uint16_t port, int count)
{
    std::vector<testsupport::RawClient> clients;
    for (int i = 0; i < count; ++i) {
        testsupport::RawClient client = testsupport::RawClient::connect(port);
        client.send(testsupport::upgradeRequest("/ws"));
        EXPECT_EQ(client.readHttpResponse().status, 101);
        clients.push_back(std::move(client));
    }
    return clients;
}

CountReader::CountReader(std::uint16_t port) : client_(testsupport::RawClient::connect(port))
{
    client_.send(testsupport::upgradeRequest("/ws-count"));
    EXPECT_EQ(client_.readHttpResponse().status, 101);
}

std::optional<std::int64_t> CountReader::nextCount()
{
    const std::string header = client_.readExactly(2);
    // Length codes 126 and 127 announce a longer length field, so only 0 to 125 can be used as the
    // payload size below.
    if (header.size() != 2 || static_cast<unsigned char>(header[0]) != 0x81 || (header[1] & 0x80) != 0 ||
        (header[1] & 0x7f) >= 126) {
        ADD_FAILURE() << "not a short text frame from /ws-count";
        return std::nullopt;
    }
    const std::string payload = client_.readExactly(static_cast<std::size_t>(header[1] & 0x7f));
    const auto at = payload.find("\"count\":");
    if (at == std::string::npos || !payload.ends_with("}\n")) {
        ADD_FAILURE() << "unexpected count payload: " << payload;
        return std::nullopt;
    }
    // The 8 skips "count": itself. In {"count":12} at is 1, parsing starts at offset 9 and strtoll
    // stops at the brace.
    return std::strtoll(payload.c_str() + at + 8, nullptr, 10);
}

std::optional<std::int64_t> CountReader::waitFor(std::int64_t expected, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::int64_t> last;
    // One frame a second: bounded by the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        last = nextCount();
        // A malformed frame ends the wait at once with nullopt.
        if (!last || *last == expected)
            break;
    }
    return last;
}

} // namespace tooltest
