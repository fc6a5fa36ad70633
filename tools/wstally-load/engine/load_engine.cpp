// The worker's event loop and its schedule: how many connections should have been started
// by now, ramp downs, the pacing of the epoll wait, the reports, and reading and writing
// through the socket or its TLS session.
#include "engine/load_engine.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "client/client_frames.hpp"

namespace wsload {
namespace {

constexpr std::uint64_t controlTag = ~std::uint64_t(0);
constexpr int maxBatchesPerTurn = 64;

std::uint64_t monotonicMicros()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

Outcome<std::unique_ptr<LoadEngine>> LoadEngine::create(EngineSettings settings)
{
    std::unique_ptr<LoadEngine> engine(new LoadEngine(std::move(settings)));
    if (engine->epoll_ < 0)
        return Failure{std::string("epoll_create1: ") + std::strerror(errno)};
    return engine;
}

LoadEngine::LoadEngine(EngineSettings settings)
    : settings_(std::move(settings)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      records_(static_cast<std::size_t>(settings_.schedule.connectionsStarted())),
      sessions_(settings_.tls ? records_.size() : 0, nullptr),
      buffer_(64 * 1024),
      events_(1024),
      seed_(makeKeySeed()),
      pingFrame_(maskedFrame(Opcode::ping, {})),
      messageFrame_(maskedFrame(Opcode::text, std::string(settings_.messageSize, 'x'))),
      closeFrame_(normalCloseFrame()),
      preferredAddress_(settings_.targets.size(), 0),
      pacer_(settings_.schedule.staged() ? 0.0 : settings_.schedule.rate, StartPacer::ceilingFor(settings_.schedule.rate)),
      startUs_(monotonicMicros())
{
    for (const Endpoint& target : settings_.targets)
        peers_.push_back(target.hostPort());
    counters_.targets.resize(settings_.targets.size());
    Micros end{};
    const auto& stages = settings_.schedule.stages;
    for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
        end += stages[i].duration;
        if (stages[i + 1].level < stages[i].level)
            peaks_.push_back(end);
    }
    pingSweep_ = {settings_.pingInterval, Pending::ping, 0};
    sendSweep_ = {settings_.sendInterval, Pending::message, 0};
}

LoadEngine::~LoadEngine()
{
    for (SSL* session : sessions_)
        SSL_free(session);
    for (Record& record : records_)
        if (record.fd >= 0)
            ::close(record.fd);
    if (epoll_ >= 0)
        ::close(epoll_);
}

bool LoadEngine::watchControl(int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = controlTag;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void LoadEngine::unwatchControl(int fd)
{
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void LoadEngine::startClockNow()
{
    startUs_ = monotonicMicros();
    nowUs_ = 0;
}

std::uint32_t LoadEngine::freshNowLow()
{
    nowUs_ = monotonicMicros() - startUs_;
    return nowLow();
}

Micros LoadEngine::scheduleNow() const
{
    if (waitingAtPeakSinceUs_)
        return peaks_[nextPeak_];
    return Micros(static_cast<std::int64_t>(nowUs_ - waitedAtPeaksUs_));
}

std::uint64_t LoadEngine::wantedStarted() const
{
    const LoadSchedule& schedule = settings_.schedule;
    if (!schedule.staged())
        return records_.size(); // --rate is the pacer's
    const double risen = std::ceil(schedule.risenBy(scheduleNow()) - 1e-9);
    return std::min<std::uint64_t>(records_.size(), static_cast<std::uint64_t>(risen));
}

int LoadEngine::waitMillis(std::chrono::milliseconds maxWait) const
{
    std::int64_t wait = maxWait.count();
    if (!rereads_.empty() || (closing_ && downCursor_ < started_))
        return 0;
    if (!closing_ && started_ < records_.size()) {
        if (settings_.schedule.staged()) {
            wait = std::min<std::int64_t>(wait, 5); // levels change continuously
        } else if (inflight_ < settings_.inflight) {
            // More may start: with no rate limit at once, else when the pacer allows.
            const std::uint64_t dueUs = pacer_.waitMicros(nowUs_);
            if (dueUs == 0)
                return 0;
            wait = std::min<std::int64_t>(wait, static_cast<std::int64_t>((dueUs + 999) / 1000));
        }
    }
    if (!closing_ && settings_.schedule.staged() && started_ > downCursor_)
        wait = std::min<std::int64_t>(wait, 5); // a ramp down may be due
    if (inflight_ > 0 || closingLeft_ > 0)
        wait = std::min<std::int64_t>(wait, 20);
    if ((pingSweep_.interval || sendSweep_.interval) && held_ > 0 && !closing_)
        wait = std::min<std::int64_t>(wait, 10);
    return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

bool LoadEngine::runOnce(std::chrono::milliseconds maxWait)
{
    freshNowLow();
    int count = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), waitMillis(maxWait));
    bool controlReadable = false;
    // A full batch may have left more ready: take those too (a bounded number of batches)
    // before anything is timed out, so that an answer is not overlooked for want of a turn.
    for (int batch = 0; batch < maxBatchesPerTurn && count > 0; ++batch) {
        freshNowLow();
        for (int i = 0; i < count; ++i) {
            if (events_[i].data.u64 == controlTag)
                controlReadable = true;
            else
                handleEvent(static_cast<std::uint32_t>(events_[i].data.u64), events_[i].events);
        }
        if (static_cast<std::size_t>(count) < events_.size())
            break;
        count = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), 0);
    }
    freshNowLow();
    retryReads();
    if (!closing_) {
        followSchedule();
        runSweep(pingSweep_);
        runSweep(sendSweep_);
    } else if (downCursor_ < started_) {
        continueClosing();
    }
    expireHandshakes();
    expireCloses();
    return controlReadable;
}

void LoadEngine::holdAtPeak()
{
    if (waitingAtPeakSinceUs_) {
        const bool reached = started_ >= wantedStarted() && inflight_ == 0;
        if (!reached && nowUs_ - *waitingAtPeakSinceUs_ < static_cast<std::uint64_t>(settings_.timeout.count()))
            return;
        waitedAtPeaksUs_ += nowUs_ - *waitingAtPeakSinceUs_;
        waitingAtPeakSinceUs_.reset();
        ++nextPeak_;
        return;
    }
    const Micros at = scheduleNow();
    if (nextPeak_ < peaks_.size() && at >= peaks_[nextPeak_]) {
        // Noticed a little after the peak: the stages' clock goes back to it.
        waitedAtPeaksUs_ += static_cast<std::uint64_t>((at - peaks_[nextPeak_]).count());
        waitingAtPeakSinceUs_ = nowUs_;
    }
}

void LoadEngine::followSchedule()
{
    if (settings_.schedule.staged())
        holdAtPeak();
    std::uint64_t wanted = wantedStarted();
    if (pacer_.limited())
        wanted = std::min<std::uint64_t>(wanted, started_ + pacer_.allowed(nowUs_));
    // With stages, connections still closing count as open (for the server they are): a
    // rise right after a ramp down waits for them rather than overshoot the level.
    const std::uint64_t ceiling =
        settings_.schedule.staged()
            ? static_cast<std::uint64_t>(std::ceil(settings_.schedule.levelAt(scheduleNow()) - 1e-9))
            : records_.size();
    if (settings_.schedule.staged()) {
        // A ramp down closes the oldest connections first; each pass retires one record.
        const auto fallen = static_cast<std::uint64_t>(std::floor(settings_.schedule.fallenBy(scheduleNow()) + 1e-9));
        while (downCursor_ < started_ && downCursor_ < fallen) {
            const std::uint32_t index = downCursor_++;
            if (isHandshaking(records_[index].state))
                cancelHandshake(index);
            else if (records_[index].state == State::open)
                closeHeld(index);
        }
    }
    // Bounded by the record count: each pass starts one.
    while (started_ < wanted && inflight_ < settings_.inflight && held_ + inflight_ < ceiling) {
        if (pacer_.limited())
            pacer_.started(nowUs_);
        startConnection(started_++);
    }
}

// hold: every connection the schedule calls for has been started and none is in flight.
// With stages that is only known once they are over: until then a level may still rise
// (and a step after a ramp down may leave some records unused).
WorkerPhase LoadEngine::phase() const
{
    if (finished())
        return WorkerPhase::done;
    if (closing_)
        return WorkerPhase::closing;
    const LoadSchedule& schedule = settings_.schedule;
    const bool allStarted = schedule.staged()
                                ? scheduleNow() >= schedule.totalDuration() && started_ >= wantedStarted()
                                : started_ >= records_.size();
    return allStarted && inflight_ == 0 ? WorkerPhase::hold : WorkerPhase::ramp;
}

WorkerReport LoadEngine::report() const
{
    WorkerReport report = counters_;
    report.phase = phase();
    report.held = held_;
    report.peakHeld = peakHeld_;
    report.inflight = inflight_;
    return report;
}

ssize_t LoadEngine::receive(std::uint32_t index, char* data, std::size_t size)
{
    if (!secured(index))
        return ::recv(records_[index].fd, data, size, 0);
    SSL* session = sessions_[index];
    errno = 0;
    ERR_clear_error(); // SSL_get_error() reads the queue, which other sessions share
    const int got = SSL_read(session, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (got > 0)
        return got;
    const int error = SSL_get_error(session, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (error == SSL_ERROR_WANT_WRITE)
            watchWrites(index);
        errno = EAGAIN;
        return -1;
    }
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
        ERR_clear_error();
        return 0; // close_notify, or the end of the stream without one
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return -1; // errno says why
    tlsError_ = tlsFailureText(session, error);
    errno = EPROTO;
    return -1;
}

ssize_t LoadEngine::transmit(std::uint32_t index, const char* data, std::size_t size)
{
    if (!secured(index))
        return ::send(records_[index].fd, data, size, MSG_NOSIGNAL);
    SSL* session = sessions_[index];
    errno = 0;
    ERR_clear_error();
    const int sent = SSL_write(session, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (sent > 0)
        return sent;
    const int error = SSL_get_error(session, sent);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno == 0)
            errno = EPIPE;
        return -1;
    }
    tlsError_ = tlsFailureText(session, error);
    errno = EPROTO;
    return -1;
}

} // namespace wsload
