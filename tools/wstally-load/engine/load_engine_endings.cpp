// How the worker's connections end: failed and cancelled handshakes, drops while held, and
// our own closing (at the end of the run or in a ramp down), each counted in one bucket.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/err.h>

#include "engine/load_engine.hpp"

namespace wsload {

void LoadEngine::failConnection(std::uint32_t index, FailureKind kind, const std::string& detail)
{
    closeDescriptor(index, false);
    --inflight_;
    ++counters_.failures[static_cast<std::size_t>(kind)];
    tally(index).addFailure(kind);
    noteDetail(failureKey(kind), detail);
}

void LoadEngine::cancelHandshake(std::uint32_t index)
{
    closeDescriptor(index, false);
    --inflight_;
    ++counters_.cancelled;
}

void LoadEngine::closeDescriptor(std::uint32_t index, bool reset)
{
    Record& record = records_[index];
    if (record.state == State::upgrading && !partialHeads_.empty())
        partialHeads_.erase(index);
    if (secured(index)) {
        // A close_notify if the socket takes it at once; nothing is waited for. The error
        // queue is shared by every session: what a failed shutdown leaves must not be read
        // as the next session's error.
        if (!reset && (record.state == State::open || isClosing(record.state)) && SSL_is_init_finished(sessions_[index]))
            SSL_shutdown(sessions_[index]);
        ERR_clear_error();
        SSL_free(sessions_[index]);
        sessions_[index] = nullptr;
    }
    if (record.fd >= 0) {
        if (reset) {
            const linger option{1, 0};
            ::setsockopt(record.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        ::close(record.fd);
    }
    record.fd = -1;
    record.state = State::ended;
    record.pending = Pending::none;
    record.flags = 0;
}

void LoadEngine::noteDetail(std::string_view key, const std::string& text)
{
    if (std::find(detailKeysSeen_.begin(), detailKeysSeen_.end(), key) != detailKeysSeen_.end())
        return;
    detailKeysSeen_.emplace_back(key);
    newDetails_.push_back({std::string(key), text});
}

std::vector<FailureDetail> LoadEngine::takeNewDetails()
{
    return std::exchange(newDetails_, {});
}

void LoadEngine::beginClose()
{
    if (closing_)
        return;
    closing_ = true;
    continueClosing();
}

// The records not yet closed by a ramp down, oldest first, at most a batch at a time.
void LoadEngine::continueClosing()
{
    constexpr std::uint32_t batch = 1024;
    const std::uint32_t end = std::min(started_, downCursor_ + batch);
    for (; downCursor_ < end; ++downCursor_) {
        if (isHandshaking(records_[downCursor_].state))
            cancelHandshake(downCursor_);
        else if (records_[downCursor_].state == State::open)
            closeHeld(downCursor_);
    }
}

void LoadEngine::closeHeld(std::uint32_t index)
{
    Record& record = records_[index];
    // A frame half written cannot be followed by a close frame: reset that one.
    if (settings_.closeMode == CloseMode::abort || record.pending != Pending::none) {
        closeDescriptor(index, true);
        --held_;
        ++counters_.close.reset;
        --tally(index).held;
        ++tally(index).closed;
        return;
    }
    record.state = State::closing;
    record.pending = Pending::close;
    record.writeOffset = 0;
    record.flags = 0;
    record.stampUs = freshNowLow(); // closing thousands takes a while: each gets its own deadline
    ++closingLeft_;
    closeQueue_.push_back(index);
    flushPending(index);
}

// Closings that reached --close-timeout, oldest first: the queue is in the order they began.
void LoadEngine::expireCloses()
{
    const auto limit = static_cast<std::uint32_t>(settings_.closeTimeout.count());
    // Each pass removes one entry.
    while (!closeQueue_.empty()) {
        const std::uint32_t index = closeQueue_.front();
        Record& record = records_[index];
        if (isClosing(record.state)) {
            if (static_cast<std::uint32_t>(nowLow() - record.stampUs) < limit)
                return;
            // An answer that came in time but waits unread is an answer.
            settle(index);
        }
        if (isClosing(record.state)) {
            const bool echoed = record.state == State::draining;
            if (!echoed)
                noteDetail("close", "no answer to the close frame from " + peer(index) + " within " +
                                        formatSeconds(settings_.closeTimeout));
            closeDescriptor(index, false);
            --held_;
            --closingLeft_;
            --tally(index).held;
            ++tally(index).closed;
            // An echoed close is complete even if the server never ended the stream.
            ++(echoed ? counters_.close.echo : counters_.close.gaveUp);
        }
        closeQueue_.pop_front();
    }
}

void LoadEngine::endHeld(std::uint32_t index, const std::string& dropReason)
{
    const State state = records_[index].state;
    if (state == State::draining) {
        ++counters_.close.echo;
    } else if (state == State::closing) {
        ++counters_.close.noEcho;
        noteDetail("close", "the connection ended without an answer to the close frame: " + dropReason);
    } else {
        ++counters_.dropped;
        noteDetail("dropped", dropReason);
    }
    if (isClosing(state))
        --closingLeft_;
    --held_;
    --tally(index).held;
    ++(isClosing(state) ? tally(index).closed : tally(index).dropped);
    closeDescriptor(index, false);
}

void LoadEngine::endOnError(std::uint32_t index, int error, std::string_view during)
{
    const bool tlsFailure = error == EPROTO && secured(index);
    const std::string cause = tlsFailure ? tlsError_ : std::strerror(error);
    const std::string detail = std::string(during) + " on a connection to " + peer(index) + ": " + cause;
    if (isHandshaking(records_[index].state))
        failConnection(index, tlsFailure ? FailureKind::tls : classifyErrno(error), detail);
    else
        endHeld(index, detail);
}

} // namespace wsload
