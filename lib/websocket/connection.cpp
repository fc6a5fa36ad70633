#include "websocket/connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "http/listener.hpp"
#include "log/logger.hpp"

namespace websocket {
namespace {

namespace asio = boost::asio;
constexpr std::size_t maxControlPayload = 125;
constexpr auto controlRetry = std::chrono::milliseconds(10);

} // namespace

// Everything an idle connection keeps is in this object and its coroutine's frame: the two
// buffers (2,062 bytes) and about 100 bytes of state. A change that grows it grows every
// held connection.
static_assert(sizeof(WebSocketConnection) <= 2168);

WebSocketConnection::WebSocketConnection(const Upgraded& socket) noexcept : fd_(socket.fd()), loop_(&socket.loop())
{
}

WebSocketConnection::Send WebSocketConnection::sendBufferedLocked()
{
    while (writeBegin_ < writeEnd_) {
        ssize_t sent = ::send(fd_, writeBuffer_ + writeBegin_, writeEnd_ - writeBegin_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            writeBegin_ += static_cast<std::uint16_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Send::pending;
        failWritesLocked({sent < 0 ? errno : EPIPE, boost::system::system_category()});
        return Send::failed;
    }
    writeBegin_ = writeEnd_ = 0;
    return Send::done;
}

void WebSocketConnection::failWritesLocked(boost::system::error_code ec)
{
    if (!writeFailure_)
        writeFailure_ = ec;
    writeBegin_ = writeEnd_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
}

boost::system::error_code WebSocketConnection::sendText(std::string_view payload)
{
    std::lock_guard lock(writeLock_);
    if (writeFailure_)
        return writeFailure_;
    if (payload.size() > writePayloadSize)
        return make_error_code(boost::system::errc::message_size);
    if (writeBegin_ != writeEnd_) {
        // A control reply is still waiting for room: this frame could not go out whole either.
        failWritesLocked(WriteError::wouldBlock);
        return writeFailure_;
    }
    std::size_t headerSize = encodeFrameHeader(writeBuffer_, Opcode::text, payload.size());
    std::memcpy(writeBuffer_ + headerSize, payload.data(), payload.size());
    writeBegin_ = 0;
    writeEnd_ = static_cast<std::uint16_t>(headerSize + payload.size());
    if (sendBufferedLocked() == Send::pending)
        failWritesLocked(WriteError::wouldBlock);
    return writeFailure_;
}

void WebSocketConnection::close()
{
    std::lock_guard lock(writeLock_);
    if (closed_)
        return;
    closed_ = true;
    if (!writeFailure_)
        writeFailure_ = asio::error::shut_down;
    ::shutdown(fd_, SHUT_RDWR);
}

WebSocketConnection::Send WebSocketConnection::startControlWrite(Opcode opcode, std::string_view payload)
{
    std::lock_guard lock(writeLock_);
    if (writeFailure_)
        return Send::failed;
    std::size_t headerSize = encodeFrameHeader(writeBuffer_, opcode, payload.size());
    std::memcpy(writeBuffer_ + headerSize, payload.data(), payload.size());
    writeBegin_ = 0;
    writeEnd_ = static_cast<std::uint16_t>(headerSize + payload.size());
    controlIsClose_ = opcode == Opcode::close;
    Send sent = sendBufferedLocked();
    if (sent == Send::done && controlIsClose_)
        writeFailure_ = WriteError::closeSent;
    if (sent == Send::pending) {
        // The peer is not reading: this reply may wait one second for room, counted from now,
        // also when it follows another reply that had to wait.
        if (!controlWait_)
            controlWait_ = std::make_unique<ControlWait>(ControlWait{http::Timer(loop_->executor()), {}});
        controlWait_->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    return sent;
}

WebSocketConnection::Step WebSocketConnection::retryControlWrite()
{
    const bool pastDeadline = std::chrono::steady_clock::now() >= controlWait_->deadline;
    Send sent;
    {
        std::lock_guard lock(writeLock_);
        if (writeFailure_) {
            sent = Send::failed;
        } else {
            sent = sendBufferedLocked();
            if (sent == Send::done && controlIsClose_)
                writeFailure_ = WriteError::closeSent;
            if (sent == Send::pending && pastDeadline) {
                failWritesLocked(asio::error::timed_out);
                sent = Send::failed;
            }
        }
    }
    if (sent == Send::pending)
        return Step::waitForRoom;
    if (readFailure_) // a close or protocol-error reply: written or not, reading is over
        return Step::failed;
    if (sent == Send::failed) {
        std::lock_guard lock(writeLock_);
        readFailure_ = writeFailure_;
        return Step::failed;
    }
    return Step::takeIn; // the pong is out; carry on with what is at hand
}

WebSocketConnection::Step WebSocketConnection::finishRead(boost::system::error_code ec)
{
    readFailure_ = ec;
    return Step::failed;
}

void WebSocketConnection::failReadOnException(std::string_view what) noexcept
{
    logConnectionException(fd_, what);
    if (!readFailure_)
        readFailure_ = make_error_code(boost::system::errc::state_not_recoverable);
    close();
}

void logConnectionException(int fd, std::string_view what) noexcept
{
    try {
        asio::ip::tcp::endpoint peer;
        socklen_t size = static_cast<socklen_t>(peer.capacity());
        const bool known = fd >= 0 && ::getpeername(fd, peer.data(), &size) == 0;
        if (known)
            peer.resize(size);
        logging::line("websocket: exception serving ", known ? http::describeEndpoint(peer) : "an unknown peer", ": ",
                      what);
    } catch (...) { // no memory even for the line: the connection still ends
    }
}

bool WebSocketConnection::MessageAwaiter::await_suspend(std::coroutine_handle<> coroutine) noexcept
{
    WebSocketConnection& c = connection_;
    if (c.readFailure_)
        return false;
    if (!c.registered_) {
        if (auto ec = c.loop_->add(c.fd_, c)) {
            c.readFailure_ = ec;
            return false;
        }
        c.registered_ = true;
    }
    if (c.runRead(Step::takeIn))
        return false;
    c.reader_ = coroutine;
    return true;
}

// The read's loop: takes in what is at hand, reads the socket while it has bytes and the
// buffer has room, and stops at a message, a failure, or a wait (for an edge, or for room).
bool WebSocketConnection::runRead(Step step) noexcept
{
    try {
        for (;;) {
            switch (step) {
            case Step::takeIn:
                step = advanceRead();
                break;
            case Step::retryReply:
                step = retryControlWrite();
                break;
            case Step::message:
            case Step::failed:
                readPhase_ = ReadPhase::idle;
                return true;
            case Step::waitForRoom:
                readPhase_ = ReadPhase::waitingForRoom;
                controlWait_->timer.expires_after(controlRetry);
                controlWait_->timer.async_wait([this](boost::system::error_code ec) { onControlTimer(ec); });
                return false;
            case Step::needInput:
                if (socketDrained_ && !inputEnded_) {
                    readPhase_ = ReadPhase::waitingForInput;
                    return false;
                }
                step = readSocket();
                break;
            }
        }
    } catch (const std::exception& error) { // a bug or no memory: this connection ends, no other
        failReadOnException(error.what());
        readPhase_ = ReadPhase::idle;
        return true;
    }
}

WebSocketConnection::Step WebSocketConnection::readSocket()
{
    const std::size_t room = readBufferSize - readEnd_;
    for (;;) {
        const ssize_t received = ::recv(fd_, readBuffer_ + readEnd_, room, 0);
        if (received > 0) {
            socketDrained_ = static_cast<std::size_t>(received) < room;
            readEnd_ += static_cast<std::uint16_t>(received);
            return Step::takeIn;
        }
        if (received == 0)
            return finishRead(ReadError::abnormalClose);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            socketDrained_ = true;
            inputEnded_ = false; // nothing to report after all: wait for the next edge
            return Step::needInput;
        }
        return finishRead({errno, boost::system::system_category()});
    }
}

void WebSocketConnection::onReady(std::uint32_t events) noexcept
{
    // An edge: there is input (or the end of it) to read, now or whenever a read next wants it.
    socketDrained_ = false;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        inputEnded_ = true;
    if (readPhase_ != ReadPhase::waitingForInput)
        return;
    if (runRead(Step::needInput))
        completeRead();
}

void WebSocketConnection::onControlTimer(boost::system::error_code ec) noexcept
{
    if (ec) // the loop is going away
        return;
    if (runRead(Step::retryReply))
        completeRead();
}

void WebSocketConnection::completeRead() noexcept
{
    std::exchange(reader_, {}).resume();
}

WebSocketConnection::Step WebSocketConnection::advanceRead()
{
    for (;;) {
        FrameEvent event = frames_.next({readBuffer_ + readBegin_, std::size_t(readEnd_ - readBegin_)});
        readBegin_ += static_cast<std::uint16_t>(event.consumed);
        switch (event.kind) {
        case FrameEvent::Kind::needMore:
            // Keep the unread part (at most a partial header or control frame) at the front.
            std::memmove(readBuffer_, readBuffer_ + readBegin_, readEnd_ - readBegin_);
            readEnd_ -= readBegin_;
            readBegin_ = 0;
            return Step::needInput;
        case FrameEvent::Kind::messageEnd:
            messageOpcode_ = event.opcode;
            return Step::message;
        case FrameEvent::Kind::ping:
            switch (startControlWrite(Opcode::pong, event.payload)) {
            case Send::done:
                continue;
            case Send::pending:
                return Step::waitForRoom;
            case Send::failed: {
                std::lock_guard lock(writeLock_);
                // A connection that has sent its close frame owes no pong; reading goes on.
                if (writeFailure_ == WriteError::closeSent)
                    continue;
                readFailure_ = writeFailure_;
                return Step::failed;
            }
            }
            continue;
        case FrameEvent::Kind::pong:
            continue;
        case FrameEvent::Kind::close: {
            readFailure_ = ReadError::closed;
            std::uint8_t status[2] = {std::uint8_t(event.closeCode >> 8), std::uint8_t(event.closeCode)};
            std::string_view echo(reinterpret_cast<const char*>(status), event.closeCode == 1005 ? 0 : 2);
            return startControlWrite(Opcode::close, echo) == Send::pending ? Step::waitForRoom : Step::failed;
        }
        case FrameEvent::Kind::protocolError: {
            readFailure_ = ReadError::protocol;
            std::string payload = "\x03\xea"; // 1002, big-endian
            payload += event.reason;
            payload.resize(std::min(payload.size(), maxControlPayload));
            return startControlWrite(Opcode::close, payload) == Send::pending ? Step::waitForRoom : Step::failed;
        }
        case FrameEvent::Kind::lengthError:
            readFailure_ = ReadError::length;
            return Step::failed;
        }
    }
}

} // namespace websocket
