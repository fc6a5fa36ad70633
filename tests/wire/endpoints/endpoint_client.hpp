// Client-side helpers shared by the /ws and /ws-count wire tests: the upgrade with its exact
// 101 reply, server frames read with deadlines, close frames as bytes and count messages.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"

namespace endpoints {

using testsupport::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The whole reply to testsupport::upgradeRequest's key: nothing more, nothing less.
inline const std::string switchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

inline std::string codeBytes(int code)
{
    return bytes({(code >> 8) & 0xff, code & 0xff});
}

// A server close frame (never masked, payload under 126 bytes).
inline std::string closeFrame(std::string_view payload)
{
    return bytes({0x88, static_cast<int>(payload.size())}) + std::string(payload);
}

inline std::string protocolError(std::string_view reason)
{
    return closeFrame(codeBytes(1002) + std::string(reason));
}

// A frame as a misbehaving client sends it: no mask bit, no mask.
inline std::string unmaskedFrame(std::uint8_t firstByte, std::string_view payload)
{
    std::string frame(1, static_cast<char>(firstByte));
    frame.push_back(static_cast<char>(payload.size())); // under 126 in every use
    frame += payload;
    return frame;
}

// Connects and upgrades on `path`, expecting exactly the 101 reply.
inline RawClient upgraded(std::uint16_t port, std::string_view path = "/ws", std::string_view extra = "")
{
    RawClient client = RawClient::connect(port);
    client.send(testsupport::upgradeRequest(path, extra));
    EXPECT_EQ(client.readExactly(switchingProtocols.size()), switchingProtocols);
    return client;
}

struct ServerFrame {
    int firstByte = -1;
    std::string payload;
};

// One whole frame from the server; fails the test on a mask bit, a timeout or an early end.
inline ServerFrame readFrame(RawClient& client, std::chrono::milliseconds timeout = 3s)
{
    const auto deadline = Clock::now() + timeout;
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
    };
    ServerFrame frame;
    const std::string head = client.readExactly(2, left());
    if (head.size() != 2)
        return frame;
    frame.firstByte = static_cast<std::uint8_t>(head[0]);
    const auto second = static_cast<std::uint8_t>(head[1]);
    EXPECT_EQ(second & 0x80, 0) << "server frames are never masked";
    std::uint64_t length = second & 0x7f;
    if (length >= 126) {
        const std::string extended = client.readExactly(length == 126 ? 2 : 8, left());
        length = 0;
        for (char byte : extended)
            length = (length << 8) | static_cast<std::uint8_t>(byte);
    }
    if (length > (1u << 20)) {
        ADD_FAILURE() << "implausible frame length " << length;
        return frame;
    }
    frame.payload = client.readExactly(length, left());
    return frame;
}

// The N of one `{"count":N}\n` text frame; -1 (and a failure) for anything else.
inline long readCount(RawClient& client, std::chrono::milliseconds timeout = 3s)
{
    const ServerFrame frame = readFrame(client, timeout);
    const std::string_view text(frame.payload);
    constexpr std::string_view prefix = "{\"count\":";
    constexpr std::string_view suffix = "}\n";
    if (frame.firstByte != 0x81 || !text.starts_with(prefix) || !text.ends_with(suffix) ||
        text.size() <= prefix.size() + suffix.size()) {
        ADD_FAILURE() << "not a count message: first byte " << frame.firstByte << ", payload '" << frame.payload << "'";
        return -1;
    }
    const std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (digits.size() > 1 && digits.front() == '0') {
        ADD_FAILURE() << "leading zero in " << frame.payload;
        return -1;
    }
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ADD_FAILURE() << "not a count message: " << frame.payload;
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads count messages until one says `expected`; false (with the last seen) at the deadline.
inline bool waitForCount(RawClient& client, long expected, std::chrono::milliseconds timeout = 3s)
{
    const auto deadline = Clock::now() + timeout;
    long last = -1;
    for (int messages = 0; messages < 100 && Clock::now() < deadline; ++messages) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        last = readCount(client, std::max(left, 1ms));
        if (last == expected)
            return true;
        if (last < 0)
            break;
    }
    ADD_FAILURE() << "count never reached " << expected << "; last seen " << last;
    return false;
}

struct Ending {
    std::string bytes; // everything received before the end (or the deadline)
    bool closed = false;
};

// Reads until the peer ends the connection (end of stream or reset) or `timeout` passes.
inline Ending readToEnd(RawClient& client, std::chrono::milliseconds timeout = 3s)
{
    Ending ending;
    ending.bytes = client.readAvailable(0ms); // what the client already holds
    const auto deadline = Clock::now() + timeout;
    for (int reads = 0; reads < 100'000; ++reads) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd entry{client.fd(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[4096];
        const ssize_t received = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0) {
            ending.closed = true;
            break;
        }
        ending.bytes.append(chunk, static_cast<std::size_t>(received));
    }
    return ending;
}

// As bytes for failure messages: "88 02 03 e8".
inline std::string hex(std::string_view data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size() && i < 300; ++i) {
        const auto byte = static_cast<std::uint8_t>(data[i]);
        if (i != 0)
            out += ' ';
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

} // namespace endpoints
