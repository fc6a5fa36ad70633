#include "websocket/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/listener.hpp"
#include "log/logger.hpp"

namespace websocket {
namespace {

namespace asio = boost::asio;
constexpr std::size_t maxControlPayload = 125;

} // namespace

// Everything an idle connection keeps is in this object: the two buffers (2,062 bytes) and
// under 200 bytes of state. A change that grows it grows every held connection.
static_assert(sizeof(WebSocketConnection) <= 2256);

WebSocketConnection::WebSocketConnection(http::Socket socket) : socket_(std::move(socket)) {}

WebSocketConnection::Send WebSocketConnection::sendBufferedLocked()
{
    while (writeBegin_ < writeEnd_) {
        ssize_t sent = ::send(socket_.native_handle(), writeBuffer_ + writeBegin_, writeEnd_ - writeBegin_,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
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
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

boost::system::error_code WebSocketConnection::sendText(std::string_view payload)
{
    std::lock_guard lock(writeMutex_);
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
    std::lock_guard lock(writeMutex_);
    if (closed_)
        return;
    closed_ = true;
    if (!writeFailure_)
        writeFailure_ = asio::error::shut_down;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

WebSocketConnection::Send WebSocketConnection::startControlWrite(Opcode opcode, std::string_view payload)
{
    std::lock_guard lock(writeMutex_);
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
    // The peer is not reading: this reply may wait one second for room, counted from now,
    // also when it follows another reply that had to wait.
    if (sent == Send::pending)
        controlDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return sent;
}

WebSocketConnection::Step WebSocketConnection::retryControlWrite(bool pastDeadline)
{
    Send sent;
    {
        std::lock_guard lock(writeMutex_);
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
        std::lock_guard lock(writeMutex_);
        readFailure_ = writeFailure_;
        return Step::failed;
    }
    return Step::needInput; // the pong is out; carry on reading
}

WebSocketConnection::Step WebSocketConnection::finishRead(boost::system::error_code ec)
{
    readFailure_ = ec == asio::error::eof ? make_error_code(ReadError::abnormalClose) : ec;
    return Step::failed;
}

void WebSocketConnection::failReadOnException(std::string_view what)
{
    logException(what);
    if (!readFailure_)
        readFailure_ = make_error_code(boost::system::errc::state_not_recoverable);
    close();
}

void WebSocketConnection::logException(std::string_view what) noexcept
{
    try {
        boost::system::error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        logging::line("websocket: exception serving ", ec ? std::string("an unknown peer") : http::describeEndpoint(peer),
                      ": ", what);
    } catch (...) { // no memory even for the line: the connection still ends
    }
}

WebSocketConnection::Step WebSocketConnection::resumeRead(boost::system::error_code ec, std::size_t received)
{
    Step step = Step::failed;
    switch (readPhase_) {
    case ReadPhase::waitingForInput:
        if (ec)
            return finishRead(ec);
        return Step::needInput;
    case ReadPhase::reading:
        if (ec)
            return finishRead(ec);
        socketDrained_ = received < readBufferSize - readEnd_;
        readEnd_ += static_cast<std::uint16_t>(received);
        step = advanceRead();
        break;
    case ReadPhase::starting:
        if (readFailure_)
            return Step::failed;
        step = advanceRead();
        break;
    case ReadPhase::waitingForRoom:
        step = retryControlWrite(std::chrono::steady_clock::now() >= controlDeadline_);
        if (step == Step::needInput)
            step = advanceRead();
        break;
    }
    if (step == Step::waitForRoom) {
        readPhase_ = ReadPhase::waitingForRoom;
        if (!controlTimer_)
            controlTimer_ = std::make_unique<http::Timer>(socket_.get_executor());
    }
    return step;
}

WebSocketConnection::Step WebSocketConnection::advanceRead()
{
    for (;;) {
        FrameEvent event = reader_.next({readBuffer_ + readBegin_, std::size_t(readEnd_ - readBegin_)});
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
                std::lock_guard lock(writeMutex_);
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
