// Plain POSIX sockets; every wait is a poll() against a deadline.
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor, or -1 with the reason in `error`. Reporting is left to the
// caller, so connect() can fail the test where tryConnect() stays quiet.
int connectTo(std::uint16_t port, std::string host, std::string& error)
{
    // inet_pton takes no brackets, so "[::1]" becomes "::1". The size check comes first because
    // front() and back() need a non-empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
    // An IPv4 literal has no colon, so one is enough to pick the family. Names are not resolved:
    // "localhost" goes the IPv4 way and is rejected by inet_pton.
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = family = AF_INET6;
        v6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
            error = "not an IPv6 literal: " + host;
            return -1;
        }
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
            error = "not an IPv4 literal: " + host;
            return -1;
        }
        length = sizeof *v4;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // The message is built before close(), which may overwrite errno.
        error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Without Nagle's algorithm a small write goes out at once instead of waiting for the
    // acknowledgement of an earlier one.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Time left as a poll() timeout. A passed deadline gives 0, a check without waiting; a negative
// value would make poll() wait forever. One wait is capped at 60 s.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Equal sizes are checked first because std::equal reads as many characters from b as a has.
    // The casts matter because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

RawClient RawClient::connect(std::uint16_t port, const std::string& host)
{
    std::string error;
    int fd = connectTo(port, host, error);
    // ADD_FAILURE does not stop the test, so control goes on and the returned client holds -1.
    if (fd < 0)
        ADD_FAILURE() << error;
    return RawClient(fd);
}

std::optional<RawClient> RawClient::tryConnect(std::uint16_t port, const std::string& host)
{
    std::string error;
    int fd = connectTo(port, host, error);
    if (fd < 0)
        return std::nullopt;
    return RawClient(fd);
}

RawClient::~RawClient()
{
    close();
}

// The source is left with -1, so its destructor does not close the socket now owned here. Bytes
// received but not yet read move along.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_))
{
}

RawClient& RawClient::operator=(RawClient&& other) noexcept
{
    // Moving a client onto itself would otherwise close its own socket.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffered_ = std::move(other.buffered_);
    }
    return *this;
}

void RawClient::close()
{
    // A second call does nothing. buffered_ is kept, so bytes received before the close can still
    // be read.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool RawClient::trySend(std::string_view bytes)
{
    if (fd_ < 0)
        return false;
    while (!bytes.empty()) {
        // send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an EPIPE error instead of a SIGPIPE that would end the test process.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void RawClient::send(std::string_view bytes)
{
    // Checked here as well because trySend() returns false for a closed client without setting
    // errno, and the message below would then show a stale error.
    if (fd_ < 0) {
        ADD_FAILURE() << "send on an unconnected client";
        return;
    }
    if (!trySend(bytes))
        ADD_FAILURE() << "send: " << std::strerror(errno);
}

// Does one successful recv at most, so callers loop and test their own condition after each
// Fill::data. The other results leave buffered_ as it was.
RawClient::Fill RawClient::fill(Clock::time_point deadline)
{
    if (fd_ < 0)
        return Fill::closed;
    for (;;) {
        pollfd entry{fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, remainingMs(deadline));
        // An interrupted poll starts again with the time left computed anew, so signals do not
        // push the deadline back.
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the time ran out; a poll error other than EINTR is reported as a timeout too.
        if (ready <= 0)
            return Fill::timeout;
        char chunk[64 * 1024];
        ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return Fill::closed; // end of stream, or a reset
        buffered_.append(chunk, static_cast<std::size_t>(received));
        return Fill::data;
    }
}

// Serves from buffered_ first, so bytes left over from an earlier read count and n == 0 returns at
// once. The deadline is fixed up front and covers all the fills together.
std::string RawClient::readExactly(std::size_t n, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (buffered_.size() < n) {
        Fill result = fill(deadline);
        if (result != Fill::data) {
            ADD_FAILURE() << "readExactly(" << n << "): " << (result == Fill::closed ? "closed" : "timed out")
                          << " after " << buffered_.size() << " bytes";
            // What arrived is handed over and the buffer left empty, so a later read does not see
            // these bytes again.
            return std::exchange(buffered_, {});
        }
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
}

std::string RawClient::readUntil(std::string_view delimiter, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::size_t searchFrom = 0;
    for (;;) {
        auto found = buffered_.find(delimiter, searchFrom);
        if (found != std::string::npos) {
            std::string out = buffered_.substr(0, found + delimiter.size());
            buffered_.erase(0, found + delimiter.size());
            return out;
        }
        // The delimiter may be split between two chunks, so the search resumes delimiter.size() -
        // 1 bytes before the end. With 10 bytes buffered and "\r\n\r\n" it resumes at 7 and looks
        // at the last three bytes again.
        searchFrom = buffered_.size() >= delimiter.size() ? buffered_.size() - delimiter.size() + 1 : 0;
        Fill result = fill(deadline);
        if (result != Fill::data) {
            ADD_FAILURE() << "readUntil: " << (result == Fill::closed ? "closed" : "timed out")
                          << " before the delimiter; got " << buffered_.size() << " bytes: "
                          << buffered_.substr(0, 200);
            return std::exchange(buffered_, {});
        }
    }
}

std::optional<std::string> RawClient::HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

// Head and body share one deadline. Body bytes that came in with the head stay in buffered_, where
// the body read finds them.
RawClient::HttpResponse RawClient::readHttpResponse(bool headRequest, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    HttpResponse response;
    response.head = readUntil("\r\n\r\n", timeout);
    // readUntil() has already failed the test and returned a partial head; the response goes back
    // with status 0.
    if (response.head.size() < 4 || !response.head.ends_with("\r\n\r\n"))
        return response;

    std::string_view rest(response.head);
    // The head is known to end in "\r\n\r\n", so this search and those in the loop find a line
    // end, and lineEnd + 2 stays within the text.
    auto lineEnd = rest.find("\r\n");
    std::string_view statusLine = rest.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code fills positions 9 to 11, so 12 characters are the least that
    // hold it.
    if (statusLine.starts_with("HTTP/1.") && statusLine.size() >= 12)
        response.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    else
        ADD_FAILURE() << "not a status line: " << statusLine;
    rest.remove_prefix(lineEnd + 2);
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        lineEnd = rest.find("\r\n");
        std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            ADD_FAILURE() << "malformed header line: " << line;
            continue;
        }
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }

    const int status = response.status;
    // These responses end with their head even if they carry a Content-Length, as a HEAD response
    // may; waiting for that many bytes would run into the timeout.
    if (headRequest || (status >= 100 && status < 200) || status == 204 || status == 304)
        return response;
    if (auto length = response.header("Content-Length")) {
        // The body gets the time the head left over, at least 1 ms. A body already buffered is
        // returned without waiting.
        response.body = readExactly(std::stoul(*length), std::max(std::chrono::milliseconds(remainingMs(deadline)),
                                                                  std::chrono::milliseconds(1)));
        return response;
    }
    // With neither header the body stays empty, and bytes already received remain for the next
    // read.
    auto connection = response.header("Connection");
    if (connection && equalsIgnoringCase(*connection, "close")) {
        // End of stream is the expected finish here; a timeout fails the test but still keeps what
        // arrived.
        Fill result = Fill::data;
        while (result == Fill::data)
            result = fill(deadline);
        if (result == Fill::timeout)
            ADD_FAILURE() << "response body: no end of stream before the deadline";
        response.body = std::exchange(buffered_, {});
    }
    return response;
}

std::string RawClient::readAvailable(std::chrono::milliseconds quiet)
{
    const auto cap = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Each arrival starts the quiet period again; the cap ends the loop when the peer keeps
        // sending. A timeout or a close is a normal end and fails no test.
        auto deadline = std::min(Clock::now() + quiet, cap);
        if (fill(deadline) != Fill::data || Clock::now() >= cap)
            break;
    }
    return std::exchange(buffered_, {});
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Fill result = fill(deadline);
        // Cleared on each round so that a long stream does not pile up; bytes buffered before the
        // call are dropped too. An unconnected client counts as closed.
        buffered_.clear();
        if (result == Fill::closed)
            return true;
        if (result == Fill::timeout)
            return false;
    }
}

// Closes one direction: the peer sees end of stream while its answer can still be read here.
void RawClient::shutdownWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void RawClient::abort()
{
    if (fd_ < 0)
        return;
    // The option has to be set before close(), which then discards unsent data instead of ending
    // the connection in order.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close();
}

std::string upgradeRequest(std::string_view path, std::string_view extraHeaders)
{
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // The extra headers go before the blank line that ends the head, so they must bring their own
    // line ends; without them the request is still complete.
    request += extraHeaders;
    request += "\r\n";
    return request;
}

std::string maskedFrame(std::uint8_t firstByte, std::string_view payload, std::array<std::uint8_t, 4> mask)
{
    std::string frame;
    // The byte is sent unchecked, so a test can build frames with reserved bits or unknown
    // opcodes.
    frame.push_back(static_cast<char>(firstByte));
    const std::uint64_t length = payload.size();
    if (length < 126) {
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xffff) {
        // 126 announces a 16-bit length, high byte first: 300 bytes give FE 01 2C.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length & 0xff));
    } else {
        // 127 announces a 64-bit length, high byte first: 65536 gives FF, then 00 00 00 00 00 01
        // 00 00.
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    for (std::uint8_t byte : mask)
        frame.push_back(static_cast<char>(byte));
    // The mask repeats every four bytes, so payload byte 4 uses mask[0] again. The receiver
    // applies the same XOR to get the payload back.
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
    return frame;
}

} // namespace testsupport
