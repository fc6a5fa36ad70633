// A blocking TCP client for wire tests: exact bytes out, reads with deadlines, a small
// HTTP/1.1 response reader, and the client side of a WebSocket handshake and frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class RawClient {
public:
    // Blocking connect to a literal address ("127.0.0.1", "::1" or "[::1]"); fails the test
    // on error and returns an unconnected client.
    static RawClient connect(std::uint16_t port, const std::string& host = "127.0.0.1");
    // The same without failing the test: nullopt when the connection is refused.
    static std::optional<RawClient> tryConnect(std::uint16_t port, const std::string& host = "127.0.0.1");

    RawClient() = default;
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Whole, blocking; fails the test on error.
    void send(std::string_view bytes);
    // Whole, blocking; false on error (the peer may close while we still write).
    bool trySend(std::string_view bytes);

    // Fail the test (and return what they have) on timeout or end of stream.
    std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3));
    std::string readUntil(std::string_view delimiter, std::chrono::milliseconds timeout = std::chrono::seconds(3));

    struct HttpResponse {
        int status = 0;
        std::string head;  // status line and headers, through the blank line
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Case-insensitive; the first header of that name.
        std::optional<std::string> header(std::string_view name) const;
    };
    // The body by Content-Length (none for HEAD, 1xx, 204, 304); without Content-Length and
    // with "Connection: close", everything up to the end of the stream.
    HttpResponse readHttpResponse(bool headRequest = false, std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // Whatever arrives until `quiet` passes with nothing new (at most 10 s in all).
    std::string readAvailable(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
    // True once the peer closed (end of stream or reset); data meanwhile is discarded.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(3));

    void shutdownWrite();
    // SO_LINGER {1, 0}, then close: the peer gets a reset.
    void abort();
    void close();
    int fd() const { return fd_; }

private:
    explicit RawClient(int fd) : fd_(fd) {}
    enum class Fill { data, closed, timeout };
    // Appends what one recv returns to buffered_, waiting until `deadline`.
    Fill fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffered_; // received but not yet returned
};

// "GET <path> HTTP/1.1" with Host, Upgrade: websocket, Connection: Upgrade, the sample
// Sec-WebSocket-Key and version 13, then `extraHeaders` (each ending in "\r\n"), then "\r\n".
std::string upgradeRequest(std::string_view path = "/ws", std::string_view extraHeaders = "");

// A client frame: `firstByte` (FIN, RSV, opcode), the mask bit, the shortest length form,
// the mask and the masked payload.
std::string maskedFrame(std::uint8_t firstByte, std::string_view payload,
                        std::array<std::uint8_t, 4> mask = {1, 2, 3, 4});

} // namespace testsupport
