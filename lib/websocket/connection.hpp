// One upgraded connection in the server role. Everything an idle connection keeps lives in
// this one object, allocated at the upgrade: the socket, the 1024-byte read buffer, the
// write buffer, the frame reader's state, the write lock and the two failures.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/compose.hpp>

#include "http/types.hpp"
#include "websocket/error.hpp"
#include "websocket/frame_reader.hpp"

namespace websocket {

class WebSocketConnection {
public:
    static constexpr std::size_t readBufferSize = 1024;
    static constexpr std::size_t writePayloadSize = 1024;
    static constexpr std::size_t maxFrameHeaderSize = 14;

    explicit WebSocketConnection(http::Socket socket);
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Reads until one whole data message has passed, answering control frames on the way,
    // and completes with its type; the payload is dropped as it arrives. After the first
    // failure every call fails at once with the same error. Only the owner's coroutine
    // reads. An asynchronous operation, not a coroutine: while it waits, the only state
    // alive is this object and one pending socket wait or read.
    template <typename Token = http::DefaultToken>
    auto readMessage(Token&& token = {});

    struct ReadResult {
        boost::system::error_code failure;
        Opcode type;
    };
    class MessageAwaiter;
    // readMessage() for a ConnectionTask: `co_await connection.nextMessage()`. While it waits,
    // the pending socket operation holds nothing but the coroutine's handle.
    MessageAwaiter nextMessage();

    // Sends `payload` (at most writePayloadSize bytes) as one text frame in one non-blocking
    // write under the write lock; never waits for the network. A frame the socket cannot
    // take whole at once fails (WriteError::wouldBlock); any failure is final for sending
    // and shuts the connection down, since the peer may hold half a frame. Any thread.
    boost::system::error_code sendText(std::string_view payload);

    // Shuts the socket down in both directions, without a close frame: the peer sees the end
    // at once and a pending read fails. Any thread, any time; a second call does nothing.
    // The descriptor itself is released when the owner destroys the connection.
    void close();

    http::Socket& socket() { return socket_; }

    // Logs "websocket: exception serving <peer>: <what>" for an exception that escaped this
    // connection's handling; the caller then ends the connection.
    void logException(std::string_view what) noexcept;

private:
    class ReadOperation;
    enum class Send : std::uint8_t { done, pending, failed };
    // Where reading stands after the bytes at hand have been taken in.
    enum class Step : std::uint8_t { needInput, message, failed, waitForRoom };

    // What the pending wait of a readMessage() is, so that its completion is taken in right.
    //
    //   phase \ step it leads to   needInput                  message / failed   waitForRoom
    //   starting (a new call)      socket drained: waiting-   starting (done)    waitingForRoom
    //                              ForInput; else reading
    //   waitingForInput (ready)    reading                    -                  -
    //   reading (bytes in)         as from starting           starting (done)    waitingForRoom
    //   waitingForRoom (10 ms      as from starting, once     starting (done)    waitingForRoom
    //     timer, then a retry)     the reply is out
    //
    // An error completing any wait fails the read. A control reply that finds the send buffer
    // full gets one second from the moment it is built (controlDeadline_); a reply that is
    // still not out by then fails the writes and with them the read.
    enum class ReadPhase : std::uint8_t { starting, waitingForInput, reading, waitingForRoom };

    // Takes in the completion of the last wait (readiness, a socket read or the control-write
    // timer) and runs the reader as far as the bytes at hand allow.
    Step resumeRead(boost::system::error_code ec, std::size_t received);
    Step advanceRead();
    Step retryControlWrite(bool pastDeadline);
    Step finishRead(boost::system::error_code ec);
    void failReadOnException(std::string_view what);
    Send startControlWrite(Opcode opcode, std::string_view payload);
    Send sendBufferedLocked();
    void failWritesLocked(boost::system::error_code ec);

    http::Socket socket_;
    std::mutex writeMutex_;
    boost::system::error_code writeFailure_; // guarded by writeMutex_
    boost::system::error_code readFailure_;  // the owner's coroutine only
    FrameReader reader_;
    std::uint16_t readBegin_ = 0;
    std::uint16_t readEnd_ = 0;
    std::uint16_t writeBegin_ = 0; // a control frame that the socket has taken only in part
    std::uint16_t writeEnd_ = 0;
    bool controlIsClose_ = false;  // the pending control frame is a close
    // The last read left the socket empty (so did the HTTP layer): the next one waits for
    // readiness first instead of trying a read that would only say "try again".
    bool socketDrained_ = true;
    ReadPhase readPhase_ = ReadPhase::starting;
    Opcode messageOpcode_ = Opcode::text;
    // Only while a control reply waits for room in the send buffer.
    std::unique_ptr<http::Timer> controlTimer_;
    std::chrono::steady_clock::time_point controlDeadline_{};
    bool closed_ = false;          // guarded by writeMutex_
    std::uint8_t readBuffer_[readBufferSize];
    std::uint8_t writeBuffer_[maxFrameHeaderSize + writePayloadSize];
};

// One readMessage() in progress. Its state lives in the connection, so that the pending
// operation is as small as a plain socket read.
class WebSocketConnection::ReadOperation {
public:
    explicit ReadOperation(WebSocketConnection& connection) : connection_(&connection) {}

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t received = 0)
    {
        WebSocketConnection& c = *connection_;
        Step step = Step::failed;
        try {
            step = c.resumeRead(ec, received);
        } catch (const std::exception& error) { // a bug or no memory: this connection ends, no other
            c.failReadOnException(error.what());
        }
        switch (step) {
        case Step::needInput:
            if (c.socketDrained_) {
                c.socketDrained_ = false;
                c.readPhase_ = ReadPhase::waitingForInput;
                c.socket_.async_wait(http::Socket::wait_read, std::move(self));
                return;
            }
            c.readPhase_ = ReadPhase::reading;
            c.socket_.async_read_some(boost::asio::buffer(c.readBuffer_ + c.readEnd_, readBufferSize - c.readEnd_),
                                      std::move(self));
            return;
        case Step::waitForRoom:
            c.controlTimer_->expires_after(std::chrono::milliseconds(10));
            c.controlTimer_->async_wait(std::move(self));
            return;
        case Step::message:
            c.readPhase_ = ReadPhase::starting;
            self.complete({}, c.messageOpcode_);
            return;
        case Step::failed:
            c.readPhase_ = ReadPhase::starting;
            self.complete(c.readFailure_, c.messageOpcode_);
            return;
        }
    }

private:
    WebSocketConnection* connection_;
};

template <typename Token>
auto WebSocketConnection::readMessage(Token&& token)
{
    return boost::asio::async_compose<Token, void(boost::system::error_code, Opcode)>(
        ReadOperation(*this), token, socket_);
}

class WebSocketConnection::MessageAwaiter {
public:
    explicit MessageAwaiter(WebSocketConnection& connection) : connection_(connection) {}

    bool await_ready() const noexcept { return false; }

    // Starts the read. When a message is already at hand the read completes inside
    // readMessage(); the coroutine then goes on without suspending (false), rather than
    // being resumed from within this call.
    bool await_suspend(std::coroutine_handle<> coroutine)
    {
        coroutine_ = coroutine;
        connection_.readMessage(Resumer{this});
        if (state_ == State::completedAtOnce)
            return false;
        state_ = State::suspended;
        return true;
    }

    ReadResult await_resume() const noexcept { return result_; }

private:
    enum class State : std::uint8_t { starting, completedAtOnce, suspended };

    struct Resumer {
        MessageAwaiter* awaiter;
        void operator()(boost::system::error_code failure, Opcode type) const
        {
            awaiter->result_ = {failure, type};
            if (awaiter->state_ == State::starting)
                awaiter->state_ = State::completedAtOnce;
            else
                awaiter->coroutine_.resume();
        }
    };

    WebSocketConnection& connection_;
    std::coroutine_handle<> coroutine_;
    ReadResult result_{};
    State state_ = State::starting;
};

inline WebSocketConnection::MessageAwaiter WebSocketConnection::nextMessage()
{
    return MessageAwaiter(*this);
}

} // namespace websocket
