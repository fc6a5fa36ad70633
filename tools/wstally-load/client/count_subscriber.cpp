// /ws-count sends {"count":N} and a line feed as one text frame, at once and every second.
// Anything else from it means the URL is not a count endpoint.
#include "client/count_subscriber.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/client_frames.hpp"

namespace wsload {
namespace {

// Keeps one subscription to a count endpoint alive without blocking. The owner polls pollEntry(),
// passes the result to handle() and calls tick() regularly, since connecting, retrying and the
// time limits all start there. handle() moves the connection through its stages according to
// stage_, and bytes gather in buffer_ until a whole head or frame can be taken out. Failures end
// in fail(), which drops the connection and the count and leaves the next attempt to tick().
constexpr std::size_t maxBuffered = 64 * 1024;
constexpr std::chrono::seconds maxBackoff{10};

} // namespace

CountSubscriber::CountSubscriber(Endpoint endpoint, Micros timeout, CountRequest request)
    : endpoint_(std::move(endpoint)), timeout_(timeout), request_(std::move(request)), downSince_(Clock::now()),
      key_(keyFor(makeKeySeed(), 0))
{
    // checkUpgradeResponse() is called without a subprotocol, so a server that granted one would
    // be turned down.
    request_.extras.subprotocol.clear();
}

CountSubscriber::~CountSubscriber()
{
    tls_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

pollfd CountSubscriber::pollEntry() const
{
    // A non-blocking connect reports its end as writability. While fd_ is -1, poll() ignores the
    // entry.
    const short events = stage_ == Stage::connecting || wantWrite_ ? POLLOUT : POLLIN;
    return {fd_, events, 0};
}

void CountSubscriber::tick(Clock::time_point now)
{
    // nextAttempt_ starts at the clock's epoch, so the first tick connects without waiting.
    if (stage_ == Stage::down && now >= nextAttempt_)
        startConnecting(now);
    else if (awaitingFirstCount() && now - stageSince_ >= firstCountWait(timeout_))
        fail(Problem::notCountEndpoint, "not a count endpoint: upgraded, but no {\"count\":N} within " +
                                            formatSeconds(firstCountWait(timeout_)));
    else if (stage_ == Stage::open && count_ && now - lastCountAt_ >= countSilenceLimit(timeout_))
        fail(Problem::unreachable, "no count from " + endpoint_.hostPort() + " for " +
                                       formatSeconds(countSilenceLimit(timeout_)));
    else if (stage_ != Stage::down && stage_ != Stage::open && now - stageSince_ >= timeout_)
        fail(Problem::unreachable, "no answer from " + endpoint_.hostPort() + " within " + formatSeconds(timeout_));
}

std::string CountSubscriber::whyNoCount() const
{
    // lastError_ outlives the start of a new attempt, so during a retry the answer is still why
    // the previous one ended.
    if (!lastError_.empty())
        return lastError_;
    switch (stage_) {
    case Stage::down:
        return "not tried yet";
    case Stage::connecting:
        return "connecting to " + endpoint_.hostPort();
    case Stage::securing:
        return "waiting for " + endpoint_.hostPort() + " to finish the TLS handshake";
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
    // The wait runs from the start of an attempt, not from its failure. If each fails quickly,
    // attempts start at about 0, 1, 3, 7, 15 and 25 s.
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
    // Set before connect(), because connectFailed() may put the stage back to down and a later
    // assignment would undo that.
    stage_ = Stage::connecting;
    // EINPROGRESS is the usual result on a non-blocking socket; handle() learns the outcome later.
    if (::connect(fd_, address.get(), address.length) != 0 && errno != EINPROGRESS)
        connectFailed(errno, "connect to " + endpoint_.hostPort() + ": " + std::strerror(errno));
}

void CountSubscriber::connectFailed(int error, const std::string& text)
{
    const std::size_t count = endpoint_.addresses.size();
    // Only errors that another address might not meet move on to the next one. Others, such as
    // running out of descriptors, end the attempt.
    const bool addressAtFault = error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
                                error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == ETIMEDOUT;
    // triedAddresses_ bounds the calls between connectTo() and this method: with three addresses
    // the third failure is final. With an empty list, the first is.
    if (!addressAtFault || triedAddresses_ >= count) {
        fail(Problem::unreachable, text);
        return;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Wraps around, so an attempt that began at address 1 of 3 goes on with 2 and then 0.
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
            // A hang-up without an error code still needs one for the message. ECONNRESET isn't
            // among the address errors, so it ends the attempt.
            error = error != 0 ? error : ECONNRESET;
            connectFailed(error, "connect to " + endpoint_.hostPort() + ": " + std::strerror(error));
            return;
        }
        connected();
        return;
    }
    // Left set, this would keep pollEntry() asking for POLLOUT and never for incoming data.
    wantWrite_ = false;
    if (stage_ == Stage::securing)
        continueHandshake();
    else
        readAvailable();
}

void CountSubscriber::sendRequest()
{
    const std::string request = upgradeRequest(endpoint_, key_, request_.extras);
    if (transmit(request) < 0) {
        fail(Problem::unreachable, "sending the handshake to " + endpoint_.hostPort() + ": " + std::strerror(errno));
        return;
    }
    stage_ = Stage::upgrading;
}

void CountSubscriber::readAvailable()
{
    char chunk[8192];
    for (int round = 0; round < 16; ++round) {
        const ssize_t got = receive(chunk, sizeof chunk);
        // A negative result has already been dealt with by receive(), so nothing more is done
        // here; 0 only means no bytes for now, and what has arrived is still parsed.
        if (got < 0)
            return;
        if (got == 0)
            break;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        // From an empty buffer, eight full chunks make exactly 65536 bytes and pass; a ninth goes
        // over. The limit also covers a head or a frame that never completes.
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
        // The first frame may arrive together with the head, so only the head is removed and
        // control goes on to readFrames().
        buffer_.erase(0, headLength);
        stage_ = Stage::open;
        // Restarts the clock for firstCountWait(), which would otherwise include the time spent
        // connecting.
        stageSince_ = Clock::now();
    }
    readFrames();
}

void CountSubscriber::readFrames()
{
    // Each pass removes one whole frame from the buffer.
    while (fd_ >= 0) {
        const FrameHeader header = parseFrameHeader(buffer_);
        // Subtracting can't wrap, as a non-zero headerLength means that many bytes are present.
        // Adding the 64-bit payloadLength, which the peer chooses, could.
        if (header.headerLength == 0 || buffer_.size() - header.headerLength < header.payloadLength)
            return;
        const std::string payload = buffer_.substr(header.headerLength, header.payloadLength);
        buffer_.erase(0, header.headerLength + header.payloadLength);
        if (header.opcode == Opcode::close) {
            fail(Problem::unreachable, endpoint_.hostPort() + " closed the subscription");
            return;
        }
        if (header.opcode == Opcode::ping) {
            // A pong has to carry the ping's payload back. If sending fails and the connection is
            // dropped, the loop ends on fd_.
            [[maybe_unused]] auto sent = transmit(maskedFrame(Opcode::pong, payload));
        } else if (header.opcode == Opcode::text || header.opcode == Opcode::binary) {
            const auto value = parseCountMessage(payload);
            if (!value) {
                fail(Problem::notCountEndpoint, "not a count endpoint: the first message was \"" +
                                                    payload.substr(0, 60) + "\", not {\"count\":N}");
                return;
            }
            count_ = value;
            lastCountAt_ = Clock::now();
            ++messages_;
            everCounted_ = true;
            problem_ = Problem::none;
            // nextAttempt_ isn't touched: after a long subscription it has passed already, so the
            // first reconnect comes with the next tick and the back-off applies from there.
            backoff_ = std::chrono::seconds(1);
        }
    }
}

void CountSubscriber::fail(Problem problem, const std::string& error)
{
    tls_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    wantWrite_ = false;
    stage_ = Stage::down;
    // Has to come before count_ is reset. Only the loss of a live count moves downSince_, so
    // failed retries don't make an outage look shorter.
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
