// /ws-count sends {"count":N} and a line feed as one text frame, at once and every second.
// Anything else from it means the URL is not a count endpoint.
#include "client/count_subscriber.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "client/client_frames.hpp"
#include "client/client_handshake.hpp"

namespace wsload {
namespace {

constexpr std::size_t maxBuffered = 64 * 1024;
constexpr std::chrono::seconds maxBackoff{10};

} // namespace

std::optional<std::int64_t> parseCountMessage(std::string_view payload)
{
    constexpr std::string_view prefix = "{\"count\":";
    if (payload.ends_with("\n"))
        payload.remove_suffix(1);
    if (!payload.starts_with(prefix) || !payload.ends_with("}"))
        return std::nullopt;
    const std::string_view digits = payload.substr(prefix.size(), payload.size() - prefix.size() - 1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

Micros firstCountWait(Micros timeout)
{
    return std::min<Micros>(timeout, std::chrono::seconds(2));
}

CountSubscriber::CountSubscriber(Endpoint endpoint, Micros timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout), downSince_(Clock::now()), key_(keyFor(makeKeySeed(), 0))
{
}

CountSubscriber::~CountSubscriber()
{
    if (fd_ >= 0)
        ::close(fd_);
}

pollfd CountSubscriber::pollEntry() const
{
    const short events = stage_ == Stage::connecting ? POLLOUT : POLLIN;
    return {fd_, events, 0};
}

void CountSubscriber::tick(Clock::time_point now)
{
    if (stage_ == Stage::down && now >= nextAttempt_)
        startConnecting(now);
    else if (awaitingFirstCount() && now - stageSince_ >= firstCountWait(timeout_))
        fail(Problem::notCountEndpoint, "not a count endpoint: upgraded, but no {\"count\":N} within " +
                                            formatSeconds(firstCountWait(timeout_)));
    else if (stage_ != Stage::down && stage_ != Stage::open && now - stageSince_ >= timeout_)
        fail(Problem::unreachable, "no answer from " + endpoint_.hostPort() + " within " + formatSeconds(timeout_));
}

std::string CountSubscriber::whyNoCount() const
{
    if (!lastError_.empty())
        return lastError_;
    switch (stage_) {
    case Stage::down:
        return "not tried yet";
    case Stage::connecting:
        return "connecting to " + endpoint_.hostPort();
    case Stage::upgrading:
        return "waiting for " + endpoint_.hostPort() + " to answer the upgrade";
    case Stage::open:
        return "upgraded, waiting for the first {\"count\":N}";
    }
    return {};
}

void CountSubscriber::endWaiting()
{
    // Found wrong before, it has been said so; a retry's silence adds nothing.
    if (awaitingFirstCount() && problem_ != Problem::notCountEndpoint)
        fail(Problem::notCountEndpoint, "not a count endpoint: upgraded, but no {\"count\":N} before the end");
}

void CountSubscriber::startConnecting(Clock::time_point now)
{
    stageSince_ = now;
    nextAttempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, maxBackoff);
    buffer_.clear();
    triedAddresses_ = 0;
    connectTo(preferredAddress_);
}

// A host with several addresses is tried address by address, as browsers do, beginning with
// the one that answered last.
void CountSubscriber::connectTo(std::size_t index)
{
    const std::vector<SocketAddress>& addresses = endpoint_.addresses;
    const SocketAddress& address = addresses.empty() ? endpoint_.address : addresses[index % addresses.size()];
    addressInUse_ = index;
    ++triedAddresses_;
    fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        connectFailed(errno, std::string("socket: ") + std::strerror(errno));
        return;
    }
    stage_ = Stage::connecting;
    if (::connect(fd_, address.get(), address.length) != 0 && errno != EINPROGRESS)
        connectFailed(errno, "connect to " + endpoint_.hostPort() + ": " + std::strerror(errno));
}

void CountSubscriber::connectFailed(int error, const std::string& text)
{
    const std::size_t count = endpoint_.addresses.size();
    const bool addressAtFault = error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
                                error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == ETIMEDOUT;
    if (!addressAtFault || triedAddresses_ >= count) {
        fail(Problem::unreachable, text);
        return;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    preferredAddress_ = (addressInUse_ + 1) % count;
    connectTo(preferredAddress_);
}

void CountSubscriber::handle(short revents)
{
    if (fd_ < 0 || revents == 0)
        return;
    if (stage_ == Stage::connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (revents & (POLLERR | POLLHUP))) {
            error = error != 0 ? error : ECONNRESET;
            connectFailed(error, "connect to " + endpoint_.hostPort() + ": " + std::strerror(error));
            return;
        }
        sendRequest();
        return;
    }
    readAvailable();
}

void CountSubscriber::sendRequest()
{
    const std::string request = upgradeRequest(endpoint_, key_);
    // A fresh socket's buffer takes a request of this size whole.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        fail(Problem::unreachable, "sending the handshake to " + endpoint_.hostPort() + ": " + std::strerror(errno));
        return;
    }
    stage_ = Stage::upgrading;
}

void CountSubscriber::readAvailable()
{
    char chunk[8192];
    for (int round = 0; round < 16; ++round) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            fail(Problem::unreachable, got == 0 ? endpoint_.hostPort() + " closed the connection"
                                                : "reading from " + endpoint_.hostPort() + ": " + std::strerror(errno));
            return;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        if (buffer_.size() > maxBuffered) {
            fail(Problem::notCountEndpoint, "not a count endpoint: " + endpoint_.hostPort() + " sent more than expected");
            return;
        }
    }
    if (stage_ == Stage::upgrading) {
        const std::size_t headLength = findHeadEnd(buffer_);
        if (headLength == 0)
            return;
        if (auto problem = checkUpgradeResponse(std::string_view(buffer_).substr(0, headLength), key_); !problem.empty()) {
            fail(Problem::notCountEndpoint, "not a count endpoint: " + problem);
            return;
        }
        buffer_.erase(0, headLength);
        stage_ = Stage::open;
        stageSince_ = Clock::now();
    }
    readFrames();
}

void CountSubscriber::readFrames()
{
    // Each pass removes one whole frame from the buffer.
    while (fd_ >= 0) {
        const FrameHeader header = parseFrameHeader(buffer_);
        if (header.headerLength == 0 || buffer_.size() - header.headerLength < header.payloadLength)
            return;
        const std::string payload = buffer_.substr(header.headerLength, header.payloadLength);
        buffer_.erase(0, header.headerLength + header.payloadLength);
        if (header.opcode == Opcode::close) {
            fail(Problem::unreachable, endpoint_.hostPort() + " closed the subscription");
            return;
        }
        if (header.opcode == Opcode::ping) {
            const std::string pong = maskedFrame(Opcode::pong, payload);
            [[maybe_unused]] auto sent = ::send(fd_, pong.data(), pong.size(), MSG_NOSIGNAL);
        } else if (header.opcode == Opcode::text || header.opcode == Opcode::binary) {
            const auto value = parseCountMessage(payload);
            if (!value) {
                fail(Problem::notCountEndpoint, "not a count endpoint: the first message was \"" +
                                                    payload.substr(0, 60) + "\", not {\"count\":N}");
                return;
            }
            count_ = value;
            everCounted_ = true;
            problem_ = Problem::none;
            backoff_ = std::chrono::seconds(1);
        }
    }
}

void CountSubscriber::fail(Problem problem, const std::string& error)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    stage_ = Stage::down;
    if (count_)
        downSince_ = Clock::now();
    count_.reset();
    problem_ = problem;
    lastError_ = error;
    // The likeliest slip is the load path, /ws, for the count's.
    if (problem == Problem::notCountEndpoint && endpoint_.path.substr(0, endpoint_.path.find('?')) != "/ws-count")
        lastError_ += " (is the path /ws-count?)";
}

} // namespace wsload
