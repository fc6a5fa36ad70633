// Opening side of the worker's event loop: connect, the TLS handshake for wss://, the
// request sent as soon as the connection allows, the 101 read into the shared buffer, and
// the handshake timeout.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "engine/load_engine.hpp"

namespace wsload {
namespace {

// Takes a connection from its first socket to the open state. startConnection calls openSocket,
// which tries the TLS handshake and the request at once and registers with epoll afterwards; later
// events resume at continueTlsHandshake, sendRequest or readUpgradeResponse, whichever the
// record's state calls for. connectFailed can loop back to openSocket with the target's next
// address. Through all this the connection counts once in inflight_, until it is opened, failed or
// cancelled. False from a step means that its socket is finished, though a retry may already have
// put a new one in the same record.
constexpr std::size_t maxResponseHead = 4096;
// The timeout scan walks the started records, so it runs at most once per 20 ms; a timeout can be
// noticed about that much late.
constexpr std::uint64_t expiryCheckEveryUs = 20'000;

// What to do about running out of descriptors or local ports.
std::string hintFor(int error)
{
    if (error == EMFILE || error == ENFILE)
        return " (raise the hard open-file limit, or add --procs)";
    if (error == EADDRNOTAVAIL)
        return " (out of local ports: spread over more --source addresses)";
    return {};
}

} // namespace

void LoadEngine::startConnection(std::uint32_t index)
{
    Record& record = records_[index];
    ++counters_.started;
    ++tally(index).started;
    const std::uint8_t first = preferredAddress_[targetOf(index)];
    // The high four bits keep the address this connection began with, the low four the one in use:
    // first = 2 gives 0x22, and moving on to address 3 gives 0x23. Indexes must therefore stay
    // below 16.
    record.address = static_cast<std::uint8_t>(first << 4 | first);
    record.stampUs = freshNowLow(); // a long pass of starts must not add to the latencies
    record.state = State::connecting;
    // Counted before the socket is opened, because openSocket can fail at once and failConnection
    // then takes the count back.
    ++inflight_;
    openSocket(index);
}

bool LoadEngine::openSocket(std::uint32_t index)
{
    Record& record = records_[index];
    const Endpoint& endpoint = targetFor(index);
    const SocketAddress& target = endpoint.addresses[record.address & 0x0f];
    const std::string where = "connect to " + peer(index) +
                              (endpoint.addresses.size() > 1 ? " at " + addressText(target) : std::string());
    const int fd = ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        connectFailed(index, error, std::string("socket: ") + std::strerror(error) + hintFor(error));
        return false;
    }
    // Stored before the next step that can fail, since closeDescriptor closes what the record
    // holds.
    record.fd = fd;
    record.state = State::connecting;
    if (!settings_.sources.empty()) {
        // Sources are dealt out by index: with three of them, connection 7 binds to source 1.
        const SocketAddress& source = settings_.sources[index % settings_.sources.size()];
        // With this option the kernel picks the local port at connect() instead of bind(), so one
        // port can serve several connections that differ in their destination.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (::bind(fd, source.get(), source.length) != 0) {
            failConnection(index, FailureKind::other, "bind to " + addressText(source) + ": " + std::strerror(errno));
            return false;
        }
    }
    if (::connect(fd, target.get(), target.length) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        connectFailed(index, error, where + ": " + std::strerror(error) + hintFor(error));
        return false;
    }
    if (endpoint.tls) {
        std::string error;
        sessions_[index] = settings_.tls->open(fd, endpoint, error);
        if (sessions_[index] == nullptr) {
            failConnection(index, FailureKind::tls, error);
            return false;
        }
        record.state = State::tlsHandshake;
        if (!continueTlsHandshake(index))
            return false;
    } else {
        // On loopback the connection is almost always up when connect() returns, so the
        // request goes out at once; writability is watched only while something is left.
        record.pending = Pending::request;
        record.writeOffset = 0;
        if (!sendRequest(index))
            return false;
    }
    // Registering after the first attempts loses nothing: EPOLL_CTL_ADD reports readiness that
    // already exists.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    // TLS may want to write at any time, so it always hears of writability (edge-triggered:
    // once per change, not while it lasts).
    record.watchingWrites = false;
    if (record.pending != Pending::none || secured(index)) {
        event.events |= EPOLLOUT;
        record.watchingWrites = true;
    }
    event.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        failConnection(index, FailureKind::other, std::string("epoll_ctl: ") + std::strerror(errno));
        return false;
    }
    return true;
}

void LoadEngine::connectFailed(std::uint32_t index, int error, const std::string& detail)
{
    Record& record = records_[index];
    const std::size_t count = targetFor(index).addresses.size();
    const unsigned first = record.address >> 4, current = record.address & 0x0f;
    // The addresses are tried in a ring until the next would be the first again: with three of
    // them and a start at 1, the order is 1, 2, 0, and then the connection fails.
    const unsigned next = static_cast<unsigned>((current + 1) % count);
    // Other errors, EMFILE for example, end the connection without trying another address.
    const bool addressAtFault = error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
                                error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == ETIMEDOUT;
    if (count < 2 || next == first || !addressAtFault) {
        failConnection(index, classifyErrno(error), detail);
        return;
    }
    // New connections begin where the last one got through, or at the next address.
    std::uint8_t& preferred = preferredAddress_[targetOf(index)];
    // Moved on only if it still names the address that failed. When many connections fail at
    // address 0, the first sets it to 1 and the rest leave it there.
    if (preferred == current)
        preferred = static_cast<std::uint8_t>(next);
    // Frees the old socket and session but leaves inflight_ and stampUs alone, so the latency and
    // the timeout span all the addresses tried.
    closeDescriptor(index, false);
    record.address = static_cast<std::uint8_t>(first << 4 | next);
    record.state = State::connecting;
    openSocket(index); // recursion bounded by the address count
}

bool LoadEngine::continueTlsHandshake(std::uint32_t index)
{
    SSL* session = sessions_[index];
    // SSL_get_error looks at the error queue, and SSL_ERROR_SYSCALL is judged by errno below; a
    // leftover in either would be blamed on this session.
    errno = 0;
    ERR_clear_error();
    const int done = SSL_do_handshake(session);
    if (done != 1) {
        const int error = SSL_get_error(session, done);
        if (error == SSL_ERROR_WANT_READ)
            return true;
        if (error == SSL_ERROR_WANT_WRITE)
            return true; // TLS connections are registered for EPOLLOUT too
        // A refused connect surfaces here too, as handleEvent passes TLS sockets on without
        // looking at EPOLLERR. Socket errors may move to another address; TLS failures are final.
        if (error == SSL_ERROR_SYSCALL && errno != 0 && errno != EPROTO) {
            const int cause = errno;
            connectFailed(index, cause, "connect to " + peer(index) + ": " + std::strerror(cause));
        } else {
            failConnection(index, FailureKind::tls, "TLS handshake with " + peer(index) + ": " + tlsFailureText(session, error));
        }
        return false;
    }
    // If the request cannot go out yet, the state stays tlsHandshake; the next event repeats
    // SSL_do_handshake, which returns 1 at once when finished, and comes back here.
    records_[index].pending = Pending::request;
    records_[index].writeOffset = 0;
    return sendRequest(index);
}

bool LoadEngine::sendRequest(std::uint32_t index)
{
    Record& record = records_[index];
    // The request is built anew on each call, so writeOffset is valid only while the same index
    // yields the same bytes.
    const std::string_view request = pendingBytes(index).substr(record.writeOffset);
    const ssize_t sent = transmit(index, request.data(), request.size());
    if (sent < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return true; // not connected yet: EPOLLOUT says when
        const std::string detail = "connect to " + peer(index) + ": " + (error == EPROTO ? tlsError_ : std::strerror(error));
        if (record.state == State::connecting)
            connectFailed(index, error, detail);
        else
            failConnection(index, error == EPROTO ? FailureKind::tls : classifyErrno(error), detail);
        return false;
    }
    // One accepted write is enough to leave the connecting or TLS state; flushPending sends the
    // rest. If 150 of 200 bytes went out, writeOffset is 150 and 50 remain.
    record.state = State::upgrading;
    if (static_cast<std::size_t>(sent) < request.size()) {
        record.writeOffset += static_cast<std::uint32_t>(sent);
    } else {
        record.pending = Pending::none;
        record.writeOffset = 0;
    }
    return true;
}

void LoadEngine::readUpgradeResponse(std::uint32_t index)
{
    Record& record = records_[index];
    // A head that came in pieces waits in partialHeads_; the usual one arrives whole.
    std::size_t have = 0;
    if (!partialHeads_.empty()) {
        // The earlier piece goes to the front of the shared buffer and the new bytes land right
        // behind it, so the head is searched as one. The stash stays in place in case nothing can
        // be read now.
        if (auto stashed = partialHeads_.find(index); stashed != partialHeads_.end()) {
            have = stashed->second.size();
            std::memcpy(buffer_.data(), stashed->second.data(), have);
        }
    }
    const std::size_t room = buffer_.size() - have;
    const ssize_t received = receive(index, buffer_.data() + have, room);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            endOnError(index, errno, "reading the handshake response");
        return;
    }
    if (received == 0) {
        failConnection(index, FailureKind::reset, peer(index) + " closed the connection before answering the handshake");
        return;
    }
    const std::size_t total = have + static_cast<std::size_t>(received);
    const std::string_view bytes(buffer_.data(), total);
    // The end must lie within the first 4096 bytes, but frames behind it may reach further.
    // Without an end, 4095 bytes are kept for the next read and 4096 fail.
    const std::size_t headLength = findHeadEnd(bytes.substr(0, maxResponseHead));
    if (headLength == 0) {
        if (total >= maxResponseHead)
            failConnection(index, FailureKind::badHandshake, "response head longer than 4096 bytes");
        else
            partialHeads_[index].assign(bytes);
        return;
    }
    // Must happen while the state is still upgrading: closeDescriptor drops a stash in that state
    // alone, so one left here would outlive the connection.
    if (have > 0)
        partialHeads_.erase(index);
    const std::string_view head = bytes.substr(0, headLength);
    if (auto problem = checkUpgradeResponse(head, keyFor(seed_, index), settings_.request.subprotocol); !problem.empty()) {
        failConnection(index, FailureKind::badHandshake, problem + missingPathHint(head, targetFor(index), "/ws"));
        return;
    }
    // Unsigned 32-bit subtraction survives a wrap of the clock: a stamp of 4294967290 and a
    // present of 10 give 16 microseconds.
    const std::uint32_t latency = freshNowLow() - record.stampUs;
    counters_.handshake.add(latency);
    TargetTally& targetTally = tally(index);
    targetTally.handshake.add(latency);
    ++targetTally.connected;
    ++targetTally.held;
    targetTally.peakHeld = std::max(targetTally.peakHeld, targetTally.held);
    counters_.lastConnectUs = static_cast<std::int64_t>(startUs_ + nowUs_);
    newConnects_.add(startUs_ + nowUs_);
    if (counters_.firstConnectUs == 0)
        counters_.firstConnectUs = counters_.lastConnectUs;
    ++counters_.connected;
    // The move from inflight_ to held_ and the open state come before any frame is parsed, because
    // consumeFrames may call endHeld, which subtracts from held_ and counts by state.
    --inflight_;
    ++held_;
    peakHeld_ = std::max(peakHeld_, held_);
    record.state = State::open;
    record.headerHave = 0;
    record.payloadLeft = 0;
    if (total > headLength && !consumeFrames(index, buffer_.data() + headLength, total - headLength))
        return;
    // A short read emptied the socket; a full one (or TLS, which hands out a record at a
    // time) may have left more behind.
    if (static_cast<std::size_t>(received) == room || secured(index))
        readFrames(index);
}

void LoadEngine::expireHandshakes()
{
    if (inflight_ == 0 || nowUs_ < nextExpiryCheckUs_)
        return;
    nextExpiryCheckUs_ = nowUs_ + expiryCheckEveryUs;
    // Skips the finished records at the front for good: if 0 to 4 are done and 5 is still shaking
    // hands, this scan and later ones begin at 5.
    while (oldestHandshake_ < started_ && !isHandshaking(records_[oldestHandshake_].state))
        ++oldestHandshake_;
    const auto limit = static_cast<std::uint32_t>(settings_.timeout.count());
    const std::string after = " after " + formatSeconds(settings_.timeout);
    for (std::uint32_t index = oldestHandshake_; index < started_; ++index) {
        if (!isHandshaking(records_[index].state) ||
            static_cast<std::uint32_t>(nowLow() - records_[index].stampUs) < limit)
            continue;
        settle(index); // an answer that came in time but waits unread is not a timeout
        // Read again because settle may have opened, failed or advanced the connection; the
        // message names the stage it is in now.
        const State state = records_[index].state;
        if (!isHandshaking(state))
            continue;
        const char* what = state == State::connecting     ? "connect to "
                           : state == State::tlsHandshake ? "TLS handshake with "
                                                          : "no handshake response from ";
        // Bypasses connectFailed, so a timeout tries no further address: the limit covers the
        // whole attempt.
        failConnection(index, FailureKind::timeout,
                       what + peer(index) + (state == State::upgrading ? "" : " timed out") + after);
    }
}

} // namespace wsload
