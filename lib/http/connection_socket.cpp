/*
 * Does a connection's I/O with direct system calls on the descriptor, and builds an Asio socket
 * over that same descriptor once something has to wait. Reads and writes start with recv and
 * sendmsg; waitReadable() and the unsent rest of writeAll() go through stream(), which makes the
 * Asio socket. The descriptor is then known to both fd_ and socket_, so the move, the destructor
 * and release() each have to settle which one closes it.
 */
#include "http/connection_socket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/write.hpp>

namespace http {

ConnectionSocket::ConnectionSocket(int fd, Executor executor, asio::ip::tcp protocol) noexcept
    : fd_(fd), executor_(executor), protocol_(protocol)
{
}

// Members are initialised in declaration order, so the handle and executor are read before the
// socket is moved from. The protocol matters only to stream() when socket_ is empty, which it is
// not here.
ConnectionSocket::ConnectionSocket(Socket socket) noexcept
    : fd_(socket.native_handle()),
      executor_(socket.get_executor()),
      protocol_(asio::ip::tcp::v4()),
      socket_(std::move(socket))
{
}

ConnectionSocket::ConnectionSocket(ConnectionSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      executor_(other.executor_),
      protocol_(other.protocol_),
      socket_(std::move(other.socket_))
{
    // A moved-from optional still holds a value; emptying it leaves the source with neither a
    // socket nor a descriptor to close.
    other.socket_.reset();
}

ConnectionSocket::~ConnectionSocket()
{
    // is_open() matters: after a failed assign() the Asio socket exists but is closed, and the
    // descriptor must be closed below.
    if (socket_ && socket_->is_open())
        return; // the Asio socket closes it
    if (fd_ >= 0)
        ::close(fd_);
}

Socket& ConnectionSocket::stream()
{
    if (!socket_) {
        socket_.emplace(executor_);
        boost::system::error_code ec;
        socket_->assign(protocol_, fd_, ec);
        // Only a descriptor the reactor cannot take fails here: the socket stays closed, its
        // first operation fails, and the connection ends (the descriptor is still ours).
    }
    return *socket_;
}

boost::system::result<std::size_t> ConnectionSocket::readSome(asio::mutable_buffer buffer) noexcept
{
    for (;;) {
        const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (received >= 0)
            return static_cast<std::size_t>(received);
        // Both names for "nothing there yet" become EAGAIN, so callers have one value to compare
        // with.
        if (errno != EINTR)
            return boost::system::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category());
    }
}

Task<boost::system::error_code> ConnectionSocket::waitReadable()
{
    auto [ec] = co_await stream().async_wait(Socket::wait_read);
    co_return ec;
}

Task<boost::system::error_code> ConnectionSocket::writeAll(std::span<const asio::const_buffer> buffers)
{
    // At once, as far as the socket takes it: one sendmsg for all of them, nearly always.
    std::array<asio::const_buffer, maxBuffers> left{};
    std::size_t count = std::min(buffers.size(), left.size());
    // Copies the buffer descriptions, not the bytes, so that progress can be recorded here; the
    // caller's memory must stay valid until the task completes.
    std::copy_n(buffers.begin(), count, left.begin());
    std::size_t first = 0;
    for (;;) {
        // Empty buffers, such as the body of a HEAD reply, are passed over; if nothing is left,
        // the write is done without a system call.
        while (first < count && left[first].size() == 0)
            ++first;
        if (first == count)
            co_return boost::system::error_code{};
        std::array<iovec, maxBuffers> pieces{};
        for (std::size_t i = first; i < count; ++i)
            pieces[i - first] = {const_cast<void*>(left[i].data()), left[i].size()};
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count - first;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break; // no room: the rest waits for it below
        if (sent < 0)
            co_return boost::system::error_code(errno, boost::system::system_category());
        // A short send may end inside a buffer. With 120 and 500 bytes left and 200 sent, the
        // first is used up and the second keeps 420.
        for (std::size_t taken = static_cast<std::size_t>(sent); taken > 0;) {
            const std::size_t part = std::min(taken, left[first].size());
            left[first] += part;
            taken -= part;
            if (left[first].size() == 0)
                ++first;
        }
    }
    const std::span<const asio::const_buffer> rest(left.data() + first, count - first);
    auto [ec, written] = co_await asio::async_write(stream(), rest, asio::as_tuple(asio::deferred));
    (void)written;
    co_return ec;
}

void ConnectionSocket::shutdownSend() noexcept
{
    ::shutdown(fd_, SHUT_WR);
}

boost::system::result<int> ConnectionSocket::release() noexcept
{
    // Cleared first, so the destructor has nothing to close whichever way this returns.
    const int fd = std::exchange(fd_, -1);
    if (socket_ && socket_->is_open()) {
        boost::system::error_code ec;
        socket_->release(ec);
        socket_.reset();
        if (ec) {
            ::close(fd);
            return ec;
        }
    }
    socket_.reset();
    return fd;
}

} // namespace http
