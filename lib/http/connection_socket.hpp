// An accepted connection's socket as the HTTP layer uses it. Reads and writes are tried at
// once with plain non-blocking calls; only one that has to wait makes the socket an Asio
// socket, registered with the loop's reactor. A client that sends its request with the
// connection and takes the reply at once, as nearly every one does, is served without the
// reactor ever hearing of it: no registration, no pending operation, no mode switch.
#pragma once

#include <optional>
#include <span>

#include <boost/system/result.hpp>

#include "http/types.hpp"

namespace http {

class ConnectionSocket {
public:
    // `fd`: a connected non-blocking socket of `protocol`, served on `executor`'s loop. Owned.
    ConnectionSocket(int fd, Executor executor, asio::ip::tcp protocol) noexcept;
    // A socket already made (tests, socket pairs).
    explicit ConnectionSocket(Socket socket) noexcept;
    ConnectionSocket(ConnectionSocket&& other) noexcept;
    ConnectionSocket& operator=(ConnectionSocket&&) = delete;
    ~ConnectionSocket();

    int fd() const { return fd_; }
    Executor executor() const { return executor_; }

    // One non-blocking read: the bytes read, 0 at the end of the stream, or the error
    // (asio::error::would_block when nothing is there yet).
    boost::system::result<std::size_t> readSome(asio::mutable_buffer buffer) noexcept;
    // Until the socket has something to read (or its end).
    Task<boost::system::error_code> waitReadable();
    // All of `buffers` (at most maxBuffers), at once when the socket takes them, else as room
    // comes.
    static constexpr std::size_t maxBuffers = 4;
    Task<boost::system::error_code> writeAll(std::span<const asio::const_buffer> buffers);
    // The socket as an Asio stream, made on first use (for Beast's body reads).
    Socket& stream();

    void shutdownSend() noexcept;
    // Gives the descriptor up, with any registration withdrawn: the caller owns it.
    boost::system::result<int> release() noexcept;

private:
    int fd_;
    Executor executor_;
    asio::ip::tcp protocol_;
    std::optional<Socket> socket_; // once something has had to wait
};

} // namespace http
