// One upgraded connection in the server role. Everything it keeps lives in this one object:
// the 1024-byte read buffer, the write buffer, the frame reader's state, the write lock and
// the two failures. Its owner keeps it, and the Upgraded socket it works on, in the
// coroutine frame that runs the connection's life, and while it waits for input it is an
// entry in its loop's readiness set: an idle connection costs that one allocation and
// nothing in Asio.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "http/readiness_set.hpp"
#include "http/types.hpp"
#include "websocket/error.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/stored_error.hpp"
#include "websocket/upgraded.hpp"
#include "websocket/write_lock.hpp"

namespace websocket {

class WebSocketConnection : private http::ReadinessSet::Watcher {
public:
    static constexpr std::size_t readBufferSize = 1024;
    static constexpr std::size_t writePayloadSize = 1024;
    static constexpr std::size_t maxFrameHeaderSize = 14;

    // Works on `socket`, which must outlive it; the socket's loop thread is then the only
    // thread that reads it.
    explicit WebSocketConnection(const Upgraded& socket) noexcept;
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    struct ReadResult {
        boost::system::error_code failure;
        Opcode type;
    };
    class MessageAwaiter;
    // `co_await connection.nextMessage()`: reads until one whole data message has passed,
    // answering control frames on the way, and gives its type; the payload is dropped as it
    // arrives. After the first failure every call fails at once with the same error. Only
    // the owner's coroutine reads, on the loop's thread. While it waits, the connection is
    // only an entry in the loop's readiness set.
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

    int nativeHandle() const { return fd_; }

private:
    enum class Send : std::uint8_t { done, pending, failed };
    // Where reading stands: bytes at hand to take in (takeIn), a control reply to try again
    // (retryReply), or where taking them in has led. Every step is taken inside runRead, so
    // that an exception in any of them ends this connection only.
    enum class Step : std::uint8_t { takeIn, retryReply, needInput, message, failed, waitForRoom };

    // What a read in progress waits for, so that the next event is taken in right.
    //
    //   phase \ step it leads to   needInput                  message / failed   waitForRoom
    //   idle (a new read: takeIn)  socket drained: waiting-   idle (done)        waitingForRoom
    //                              ForInput; else read now
    //   waitingForInput (an edge)  read now                   -                  -
    //   waitingForRoom (10 ms      as from idle, once the     idle (done)        waitingForRoom
    //     timer: retryReply)       reply is out
    //
    // An edge is noted (the socket is no longer drained) in every phase, also while a reply
    // waits for room: the input it tells of is read once the reply is out.
    //
    // "Read now" is a non-blocking recv of what the buffer has room for: bytes go to the frame
    // reader (the socket is drained when it gave less than the room), "would block" waits for
    // the next edge, an error or the end fails the read. A control reply that finds the send
    // buffer full gets one second from the moment it is built (ControlWait::deadline); a reply
    // still not out by then fails the writes and with them the read.
    enum class ReadPhase : std::uint8_t { idle, waitingForInput, waitingForRoom };

    // Only while a control reply waits for room in the send buffer.
    struct ControlWait {
        http::Timer timer;
        std::chrono::steady_clock::time_point deadline;
    };

    void onReady(std::uint32_t events) noexcept override;
    void onControlTimer(boost::system::error_code ec) noexcept;
    // Runs the read from `step` until it completes or must wait; true when it completed (the
    // result is in readFailure_ and messageOpcode_). An exception on the way is caught here:
    // it is logged and ends the read, and the connection, with state_not_recoverable.
    bool runRead(Step step) noexcept;
    Step readSocket();
    Step advanceRead();
    Step retryControlWrite();
    Step finishRead(boost::system::error_code ec);
    void failReadOnException(std::string_view what) noexcept;
    // Ends a read that completed outside the owner's call: resumes the owner. The owner may
    // destroy this connection before the call returns.
    void completeRead() noexcept;
    Send startControlWrite(Opcode opcode, std::string_view payload);
    Send sendBufferedLocked();
    void failWritesLocked(boost::system::error_code ec);

    const int fd_;
    http::ReadinessSet* const loop_;
    std::coroutine_handle<> reader_{}; // the owner, while a read waits
    WriteLock writeLock_;
    StoredError writeFailure_; // guarded by writeLock_
    StoredError readFailure_;  // the owner's thread only
    FrameReader frames_;
    std::uint16_t readBegin_ = 0;
    std::uint16_t readEnd_ = 0;
    std::uint16_t writeBegin_ = 0; // a control frame that the socket has taken only in part
    std::uint16_t writeEnd_ = 0;
    bool controlIsClose_ = false; // the pending control frame is a close
    // The last read left the socket empty (so did the HTTP layer): the next one waits for an
    // edge first instead of trying a read that would only say "try again".
    bool socketDrained_ = true;
    // An edge has told of the end of input (or an error): from then on every read goes to the
    // socket, which reports it once the bytes before it are taken.
    bool inputEnded_ = false;
    bool registered_ = false; // in the loop's readiness set
    bool closed_ = false;     // guarded by writeLock_
    ReadPhase readPhase_ = ReadPhase::idle;
    Opcode messageOpcode_ = Opcode::text;
    std::unique_ptr<ControlWait> controlWait_;
    std::uint8_t readBuffer_[readBufferSize];
    std::uint8_t writeBuffer_[maxFrameHeaderSize + writePayloadSize];

    friend class MessageAwaiter;
};

class WebSocketConnection::MessageAwaiter {
public:
    explicit MessageAwaiter(WebSocketConnection& connection) : connection_(connection) {}

    bool await_ready() const noexcept { return false; }

    // Starts the read. When a message is already at hand (or the read fails at once), the
    // coroutine goes on without suspending (false); it is never resumed from within here.
    bool await_suspend(std::coroutine_handle<> coroutine) noexcept;

    ReadResult await_resume() const noexcept
    {
        return {connection_.readFailure_, connection_.messageOpcode_};
    }

private:
    WebSocketConnection& connection_;
};

inline WebSocketConnection::MessageAwaiter WebSocketConnection::nextMessage()
{
    return MessageAwaiter(*this);
}

// Logs "websocket: exception serving <peer>: <what>" for an exception that escaped the
// handling of the connection on `fd`; the caller then ends the connection.
void logConnectionException(int fd, std::string_view what) noexcept;

} // namespace websocket
