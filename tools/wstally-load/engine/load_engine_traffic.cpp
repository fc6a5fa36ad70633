// Held side of the worker's event loop: frames from the server read into one shared
// buffer, pings and messages spread evenly over each interval, and each ping's round trip
// to its pong.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/client_frames.hpp"
#include "engine/load_engine.hpp"

namespace wsload {
namespace {

constexpr int readRoundsPerEvent = 16;
constexpr int sendAttempts = 4;

} // namespace

void LoadEngine::readFrames(std::uint32_t index)
{
    // Edge-triggered: read until the socket is empty; a very busy one resumes next round.
    for (int round = 0; round < readRoundsPerEvent; ++round) {
        const ssize_t received = receive(index, buffer_.data(), buffer_.size());
        if (received > 0) {
            if (!consumeFrames(index, buffer_.data(), static_cast<std::size_t>(received)))
                return;
            continue;
        }
        if (received == 0) {
            endHeld(index, peer(index) + " closed the connection without a close frame");
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            endOnError(index, errno, "read");
        return;
    }
    rereads_.push_back(index);
}

void LoadEngine::retryReads()
{
    const auto pending = std::exchange(rereads_, {});
    for (std::uint32_t index : pending)
        if (records_[index].state == State::open || isClosing(records_[index].state))
            readFrames(index);
}

bool LoadEngine::consumeFrames(std::uint32_t index, const char* data, std::size_t size)
{
    Record& record = records_[index];
    if (record.state == State::draining)
        return true; // after the close frame, nothing counts
    std::size_t at = 0;
    // Each pass consumes at least one byte.
    while (at < size) {
        if (record.payloadLeft > 0) {
            const std::size_t skip = std::min<std::size_t>(record.payloadLeft, size - at);
            record.payloadLeft -= static_cast<std::uint32_t>(skip);
            at += skip;
            continue;
        }
        const std::size_t needed = record.headerHave >= 2 ? headerLengthFrom(record.header[1]) : 2;
        if (needed > sizeof record.header) {
            endHeld(index, peer(index) + " sent a masked frame");
            return false;
        }
        const std::size_t take = std::min(needed - record.headerHave, size - at);
        std::memcpy(record.header + record.headerHave, data + at, take);
        record.headerHave = static_cast<std::uint8_t>(record.headerHave + take);
        at += take;
        if (record.headerHave < needed || (needed == 2 && headerLengthFrom(record.header[1]) > 2))
            continue;
        const FrameHeader header = parseFrameHeader(
            std::string_view(reinterpret_cast<const char*>(record.header), record.headerHave));
        record.headerHave = 0;
        if (header.payloadLength > 0xffffffffu) {
            endHeld(index, peer(index) + " sent a frame longer than 4 GiB");
            return false;
        }
        if (header.opcode == Opcode::close)
            return onCloseFrame(index);
        if (header.opcode == Opcode::pong && (record.flags & pingOutstanding) != 0) {
            record.flags &= static_cast<std::uint8_t>(~pingOutstanding);
            ++counters_.pongs;
            counters_.pingRoundTrip.add(static_cast<std::uint32_t>(freshNowLow() - record.stampUs));
        }
        // The server is not expected to ping; its pings and data are skipped, and so are
        // pongs we did not ask for.
        record.payloadLeft = static_cast<std::uint32_t>(header.payloadLength);
    }
    return true;
}

bool LoadEngine::onCloseFrame(std::uint32_t index)
{
    Record& record = records_[index];
    if (record.state == State::closing) {
        // The echo: the server closes the TCP connection next, so TIME_WAIT stays on its side.
        record.state = State::draining;
        return true;
    }
    if (record.pending == Pending::none) {
        // The server closes first: answer as the protocol asks before dropping the socket.
        [[maybe_unused]] auto sent = transmit(index, closeFrame_.data(), closeFrame_.size());
    }
    endHeld(index, peer(index) + " sent a close frame");
    return false;
}

std::string_view LoadEngine::pendingBytes(std::uint32_t index)
{
    switch (records_[index].pending) {
    case Pending::request:
        requestScratch_ = upgradeRequest(targetFor(index), keyFor(seed_, index), settings_.request);
        return requestScratch_;
    case Pending::ping:
        return pingFrame_;
    case Pending::message:
        return messageFrame_;
    case Pending::close:
        return closeFrame_;
    case Pending::none:
        break;
    }
    return {};
}

bool LoadEngine::flushPending(std::uint32_t index)
{
    for (int attempt = 0; attempt < sendAttempts; ++attempt) {
        Record& record = records_[index];
        if (record.pending == Pending::none)
            return true;
        const std::string_view bytes = pendingBytes(index).substr(record.writeOffset);
        const ssize_t sent = transmit(index, bytes.data(), bytes.size());
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watchWrites(index); // EPOLLOUT resumes it
                return true;
            }
            endOnError(index, errno, "write");
            return false;
        }
        if (static_cast<std::size_t>(sent) < bytes.size()) {
            record.writeOffset += static_cast<std::uint32_t>(sent);
            continue;
        }
        if (record.pending == Pending::ping)
            ++counters_.pingsSent;
        else if (record.pending == Pending::message)
            ++counters_.messagesSent;
        record.pending = Pending::none;
        record.writeOffset = 0;
    }
    return true;
}

void LoadEngine::runSweep(Sweep& sweep)
{
    if (!sweep.interval || records_.empty() || held_ == 0)
        return;
    const std::uint64_t total = records_.size();
    const auto due = static_cast<std::uint64_t>(static_cast<double>(nowUs_) / sweep.interval->count() * total);
    sweep.position = std::max(sweep.position, due > total ? due - total : 0);
    // At most one round of all connections per call.
    for (; sweep.position < due; ++sweep.position) {
        const auto index = static_cast<std::uint32_t>(sweep.position % total);
        Record& record = records_[index];
        if (record.state != State::open || record.pending != Pending::none)
            continue;
        if (sweep.kind == Pending::ping) {
            // One ping at a time, so that each pong answers a known ping.
            if ((record.flags & pingOutstanding) != 0)
                continue;
            record.flags |= pingOutstanding;
            record.stampUs = nowLow();
        }
        record.pending = sweep.kind;
        record.writeOffset = 0;
        flushPending(index);
    }
}

} // namespace wsload
