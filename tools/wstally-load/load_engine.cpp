// Opening side of the worker's event loop: pacing, connect, the request sent straight after
// connect(), the handshake response read into the shared buffer, timeouts and the reports.
#include "load_engine.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "client_frames.hpp"

namespace wsload {
namespace {

// Connection events carry a 32-bit record index in the same 64-bit field, so an all-ones tag can
// never equal one of them.
constexpr std::uint64_t controlTag = ~std::uint64_t(0);
// The stash in partialHeads_ stays below this size, which guarantees room in the 64 KiB buffer for
// the next read. The error text in readUpgradeResponse() spells the number out and has to change
// with it.
constexpr std::size_t maxResponseHead = 4096;
// Scanning the records on every pass would be costly with many connections, so a timeout may be
// noticed about this much late.
constexpr std::uint64_t expiryCheckEveryUs = 20'000;

// Same clock as the one runLoad() reads. It subtracts its own start from lastConnectUs, so both
// must count from the same origin.
std::uint64_t monotonicMicros()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// What to do about running out of descriptors or local ports.
std::string hintFor(int error)
{
    // Any other error gives an empty string, so callers can append the result unconditionally.
    if (error == EMFILE || error == ENFILE)
        return " (raise the hard open-file limit, or add --procs)";
    if (error == EADDRNOTAVAIL)
        return " (out of local ports: spread over more --source addresses)";
    return {};
}

} // namespace

// A constructor cannot return a Failure, so the epoll descriptor is checked here. An engine that
// failed is still destroyed normally, since the destructor skips negative descriptors.
Outcome<std::unique_ptr<LoadEngine>> LoadEngine::create(EngineSettings settings)
{
    std::unique_ptr<LoadEngine> engine(new LoadEngine(std::move(settings)));
    if (engine->epoll_ < 0)
        return Failure{std::string("epoll_create1: ") + std::strerror(errno)};
    return engine;
}

// settings_ is declared before the members built from it, so it is already filled when they read
// it. The records are allocated once at full size, and the ping, message and close frames are
// built once for all connections to share.
LoadEngine::LoadEngine(EngineSettings settings)
    : settings_(std::move(settings)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      records_(settings_.connections),
      buffer_(64 * 1024),
      events_(1024),
      seed_(makeKeySeed()),
      pingFrame_(maskedFrame(Opcode::ping, {})),
      messageFrame_(maskedFrame(Opcode::text, std::string(settings_.messageSize, 'x'))),
      closeFrame_(normalCloseFrame()),
      peer_(settings_.target.hostPort()),
      startUs_(monotonicMicros())
{
    pingSweep_ = {settings_.pingInterval, Pending::ping, 0};
    sendSweep_ = {settings_.sendInterval, Pending::message, 0};
}

LoadEngine::~LoadEngine()
{
    for (Record& record : records_)
        if (record.fd >= 0)
            ::close(record.fd);
    if (epoll_ >= 0)
        ::close(epoll_);
}

// Registered level-triggered, unlike the connections: runOnce() keeps returning true until the
// caller has read the input. The descriptor stays the caller's to close.
bool LoadEngine::watchControl(int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = controlTag;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Takes the shortest of the waits that apply. It runs before runOnce() refreshes nowUs_, so it
// reckons from the time of the previous pass.
int LoadEngine::waitMillis(std::chrono::milliseconds maxWait) const
{
    std::int64_t wait = maxWait.count();
    // Reads are still owed, so retryReads() must get its turn without a sleep.
    if (!rereads_.empty())
        return 0;
    if (!closing_ && started_ < settings_.connections && inflight_ < settings_.inflight) {
        // More may start now: with no rate limit at once, else when the next one is due.
        if (settings_.rate <= 0)
            return 0;
        // Connection n is due at n / rate seconds. At 200 per second with 3 started, the fourth is
        // due at 15,000 us; at 12,000 us that means a 3 ms wait. The floor of 1 ms keeps a nearly
        // due or overdue start from spinning the loop.
        const double dueUs = static_cast<double>(started_) * 1e6 / settings_.rate;
        wait = std::min<std::int64_t>(wait, std::max<std::int64_t>(1, std::llround((dueUs - nowUs_) / 1000.0)));
    }
    // Silent sockets raise no events, so handshake timeouts and the close deadline need a regular
    // wake-up.
    if (inflight_ > 0 || (closing_ && closingLeft_ > 0))
        wait = std::min<std::int64_t>(wait, 20);
    if ((pingSweep_.interval || sendSweep_.interval) && held_ > 0 && !closing_)
        wait = std::min<std::int64_t>(wait, 10);
    // A negative timeout would make epoll_wait() block indefinitely.
    return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

// The clock is read once after the wait, and every step of the pass uses that value. Events go
// first, so handshakes that completed free their in-flight slots before new connections start, and
// a response that has arrived is handled before its timeout is judged. A failed wait gives a count
// of -1: no events are handled, but the due work still runs.
bool LoadEngine::runOnce(std::chrono::milliseconds maxWait)
{
    const int count = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), waitMillis(maxWait));
    nowUs_ = monotonicMicros() - startUs_;
    bool controlReadable = false;
    for (int i = 0; i < count; ++i) {
        if (events_[i].data.u64 == controlTag)
            controlReadable = true;
        else
            handleEvent(static_cast<std::uint32_t>(events_[i].data.u64), events_[i].events);
    }
    retryReads();
    if (!closing_) {
        startConnections();
        runSweep(pingSweep_);
        runSweep(sendSweep_);
    }
    expireHandshakes();
    if (closing_ && closingLeft_ > 0 && nowUs_ >= closeDeadlineUs_)
        abandonCloses();
    return controlReadable;
}

void LoadEngine::startConnections()
{
    // The extra one lets the first connection start at time zero. At 50 per second, 100,000 us
    // allows 5 + 1 = 6 starts in total. After a stall the overdue ones all start in one pass, as
    // far as the in-flight limit permits.
    const double allowedByRate = settings_.rate > 0 ? std::floor(settings_.rate * nowUs_ / 1e6) + 1 : 1e300;
    // Bounded by the connection count: each pass starts one.
    while (started_ < settings_.connections && inflight_ < settings_.inflight && started_ < allowedByRate)
        startConnection(started_++);
}

// Each index is used for one attempt; a failure is counted and not retried. All connections
// started in one pass get the same start time.
void LoadEngine::startConnection(std::uint32_t index)
{
    Record& record = records_[index];
    const SocketAddress& target = settings_.target.address;
    const int fd = ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved at once, because building the message may overwrite errno.
        const int error = errno;
        // Neither inflight_ nor counters_.started has been raised yet, so this failure touches
        // only the state and the failure count.
        record.state = State::ended;
        ++counters_.failures[static_cast<std::size_t>(FailureKind::other)];
        noteDetail(failureKey(FailureKind::other), std::string("socket: ") + std::strerror(error) + hintFor(error));
        return;
    }
    record.fd = fd;
    record.startedUs = nowLow();
    record.state = State::connecting;
    ++inflight_;
    ++counters_.started;
    if (!settings_.sources.empty()) {
        // With 3 sources, index 7 binds to source 1. The option below postpones the choice of port
        // from bind() to connect(), when the destination is known and a local port can be shared
        // between different destinations.
        const SocketAddress& source = settings_.sources[index % settings_.sources.size()];
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (::bind(fd, source.get(), source.length) != 0) {
            failConnection(index, FailureKind::other, "bind to " + addressText(source) + ": " + std::strerror(errno));
            return;
        }
    }
    if (::connect(fd, target.get(), target.length) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        failConnection(index, classifyErrno(error), "connect to " + peer_ + ": " + std::strerror(error) + hintFor(error));
        return;
    }
    // On loopback the connection is almost always up when connect() returns, so the request
    // goes out at once; writability is watched only while something is left to send.
    record.pending = Pending::request;
    record.writeOffset = 0;
    // False means the connection has already been failed, so there is nothing left to register.
    if (!sendRequest(index))
        return;
    // The response may arrive before this registration. Adding a descriptor reports whatever is
    // ready at that moment, so the edge is not lost.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    if (record.pending != Pending::none) {
        event.events |= EPOLLOUT;
        record.watchingWrites = true;
    }
    event.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
        failConnection(index, FailureKind::other, std::string("epoll_ctl: ") + std::strerror(errno));
}

// Returns false only after failing the connection. True may also mean that nothing was sent, so
// callers check the state and `pending`.
bool LoadEngine::sendRequest(std::uint32_t index)
{
    Record& record = records_[index];
    const std::string_view request = pendingBytes(index);
    const ssize_t sent = ::send(record.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return true; // not connected yet: EPOLLOUT says when
        failConnection(index, classifyErrno(error), "connect to " + peer_ + ": " + std::strerror(error));
        return false;
    }
    // Accepted bytes prove the connection is up, even if only part went out. With 120 of 300 bytes
    // sent, writeOffset becomes 120, `pending` stays at request, and flushPending() sends the
    // rest, as handleEvent() calls sendRequest() only while connecting.
    record.state = State::upgrading;
    if (static_cast<std::size_t>(sent) < request.size()) {
        record.writeOffset = static_cast<std::uint32_t>(sent);
    } else {
        record.pending = Pending::none;
        record.writeOffset = 0;
    }
    return true;
}

// Modifying the registration makes epoll check readiness again, so a socket that is already
// writable still gets its event. If the call fails the flag stays false, and a later call tries
// again.
void LoadEngine::watchWrites(std::uint32_t index)
{
    Record& record = records_[index];
    if (record.watchingWrites)
        return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, record.fd, &event) == 0)
        record.watchingWrites = true;
}

void LoadEngine::handleEvent(std::uint32_t index, std::uint32_t events)
{
    Record& record = records_[index];
    // Hang-ups and errors count as readable so that recv() reports the end or the error.
    const bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (record.state == State::connecting) {
        if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(record.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            // A hang-up can come with no stored error; a reset stands in so that there is
            // something to classify.
            error = error != 0 ? error : ECONNRESET;
            failConnection(index, classifyErrno(error), "connect to " + peer_ + ": " + std::strerror(error));
            return;
        }
        if ((events & EPOLLOUT) == 0 || !sendRequest(index) || record.state == State::connecting)
            return;
        // Once the request is out, readability reported by this same event must be used now:
        // edge-triggered epoll will not repeat it.
        if (record.pending != Pending::none || !readable)
            return;
        readUpgradeResponse(index);
        return;
    }
    if (record.state == State::ended || record.state == State::waiting)
        return;
    if ((events & EPOLLOUT) && record.pending != Pending::none && !flushPending(index))
        return;
    if (!readable)
        return;
    if (record.state == State::upgrading)
        readUpgradeResponse(index);
    else
        readFrames(index);
}

// Rebuilds the head at the front of the shared buffer: stashed bytes first, new ones after, so the
// parser sees one contiguous block.
void LoadEngine::readUpgradeResponse(std::uint32_t index)
{
    Record& record = records_[index];
    // A head that came in pieces waits in partialHeads_; the usual one arrives whole.
    std::size_t have = 0;
    if (!partialHeads_.empty()) {
        if (auto stashed = partialHeads_.find(index); stashed != partialHeads_.end()) {
            have = stashed->second.size();
            std::memcpy(buffer_.data(), stashed->second.data(), have);
        }
    }
    // Never zero, as a stash holds at most 4095 bytes. With no room recv() would return 0, which
    // reads as a closed connection.
    const std::size_t room = buffer_.size() - have;
    const ssize_t received = ::recv(record.fd, buffer_.data() + have, room, 0);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            endOnError(index, errno, "reading the handshake response");
        return;
    }
    if (received == 0) {
        failConnection(index, FailureKind::reset, peer_ + " closed the connection before answering the handshake");
        return;
    }
    const std::size_t total = have + static_cast<std::size_t>(received);
    const std::string_view bytes(buffer_.data(), total);
    // The limit applies to the head alone: a 300-byte head followed by 5,000 bytes of frames is
    // accepted.
    const std::size_t headLength = findHeadEnd(bytes.substr(0, maxResponseHead));
    if (headLength == 0) {
        // `bytes` already includes the earlier stash, so it replaces the stored text instead of
        // being appended.
        if (total >= maxResponseHead)
            failConnection(index, FailureKind::badHandshake, "response head longer than 4096 bytes");
        else
            partialHeads_[index].assign(bytes);
        return;
    }
    if (have > 0)
        partialHeads_.erase(index);
    // The key is derived again from the seed and index, so records need not store it.
    if (auto problem = checkUpgradeResponse(bytes.substr(0, headLength), keyFor(seed_, index)); !problem.empty()) {
        failConnection(index, FailureKind::badHandshake, problem);
        return;
    }
    // Unsigned subtraction survives the wrap of the low 32 bits: a start at 4,294,967,000 and a
    // present of 704 give 1,000 us. It holds for spans under about 71 minutes.
    counters_.latency.add(static_cast<std::uint32_t>(nowLow() - record.startedUs));
    counters_.lastConnectUs = static_cast<std::int64_t>(startUs_ + nowUs_);
    ++counters_.connected;
    --inflight_;
    ++held_;
    record.state = State::open;
    record.headerHave = 0;
    record.payloadLeft = 0;
    // The server may send frames right behind its response; those bytes have left the socket and
    // must be consumed here.
    if (total > headLength && !consumeFrames(index, buffer_.data() + headLength, total - headLength))
        return;
    // A short read emptied the socket; a full one may have left more behind.
    if (static_cast<std::size_t>(received) == room)
        readFrames(index);
}

void LoadEngine::expireHandshakes()
{
    if (inflight_ == 0 || nowUs_ < nextExpiryCheckUs_)
        return;
    nextExpiryCheckUs_ = nowUs_ + expiryCheckEveryUs;
    // The cursor passes only a finished prefix. If 100 is still connecting it stays there, even
    // when later ones are open, and the loop below skips those.
    while (oldestHandshake_ < started_ && !isHandshaking(records_[oldestHandshake_].state))
        ++oldestHandshake_;
    const auto limit = static_cast<std::uint32_t>(settings_.timeout.count());
    const std::string after = " after " + formatSeconds(settings_.timeout);
    for (std::uint32_t index = oldestHandshake_; index < started_; ++index) {
        const Record& record = records_[index];
        if (!isHandshaking(record.state) ||
            static_cast<std::uint32_t>(nowLow() - record.startedUs) < limit)
            continue;
        failConnection(index, FailureKind::timeout,
                       (record.state == State::connecting ? "connect to " + peer_ + " timed out"
                                                          : "no handshake response from " + peer_) + after);
    }
}

// Hold means that every attempt has been settled, not that every one succeeded: started_ counts
// failed attempts too.
WorkerPhase LoadEngine::phase() const
{
    if (finished())
        return WorkerPhase::done;
    if (closing_)
        return WorkerPhase::closing;
    return started_ >= settings_.connections && inflight_ == 0 ? WorkerPhase::hold : WorkerPhase::ramp;
}

// A copy of the running totals since creation, with the current levels filled in; reporting resets
// nothing.
WorkerReport LoadEngine::report() const
{
    WorkerReport report = counters_;
    report.phase = phase();
    report.held = held_;
    report.inflight = inflight_;
    return report;
}

} // namespace wsload
