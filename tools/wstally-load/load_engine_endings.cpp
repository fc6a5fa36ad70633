// How the worker's connections end: failed handshakes, drops while held, and the closing
// at the end of the run, with the counters and first failure details kept up to date.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "load_engine.hpp"

namespace wsload {
namespace {

// How long closing connections may wait for the server's close frame and its end of stream.
constexpr std::uint64_t closeGraceUs = 2'000'000;

} // namespace

void LoadEngine::failConnection(std::uint32_t index, FailureKind kind, const std::string& detail)
{
    closeDescriptor(index, false);
    --inflight_;
    ++counters_.failures[static_cast<std::size_t>(kind)];
    noteDetail(failureKey(kind), detail);
}

void LoadEngine::closeDescriptor(std::uint32_t index, bool reset)
{
    Record& record = records_[index];
    if (record.state == State::upgrading && !partialHeads_.empty())
        partialHeads_.erase(index);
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
    closeDeadlineUs_ = nowUs_ + closeGraceUs;
    for (std::uint32_t index = 0; index < started_; ++index) {
        Record& record = records_[index];
        if (isHandshaking(record.state)) {
            closeDescriptor(index, false);
            --inflight_;
        } else if (record.state == State::open) {
            // A frame half written cannot be followed by a close frame: reset that one.
            if (settings_.closeMode == CloseMode::abort || record.pending != Pending::none) {
                closeDescriptor(index, true);
                --held_;
                ++counters_.closed;
                continue;
            }
            record.state = State::closing;
            record.pending = Pending::close;
            record.writeOffset = 0;
            ++closingLeft_;
            flushPending(index);
        }
    }
}

void LoadEngine::abandonCloses()
{
    for (std::uint32_t index = 0; index < started_; ++index) {
        const State state = records_[index].state;
        if (!isClosing(state))
            continue;
        closeDescriptor(index, false);
        --held_;
        --closingLeft_;
        // An echoed close is complete even if the server never ended the stream.
        ++(state == State::draining ? counters_.closed : counters_.closeTimeouts);
    }
}

void LoadEngine::endHeld(std::uint32_t index, const std::string& dropReason)
{
    if (isClosing(records_[index].state)) {
        --closingLeft_;
        ++counters_.closed;
    } else {
        ++counters_.dropped;
        noteDetail("dropped", dropReason);
    }
    --held_;
    closeDescriptor(index, false);
}

void LoadEngine::endOnError(std::uint32_t index, int error, std::string_view during)
{
    const std::string detail = std::string(during) + " on a connection to " + peer_ + ": " + std::strerror(error);
    if (isHandshaking(records_[index].state))
        failConnection(index, classifyErrno(error), detail);
    else
        endHeld(index, detail);
}

} // namespace wsload
