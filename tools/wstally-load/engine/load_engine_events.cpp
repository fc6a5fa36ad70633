// Events on the worker's sockets, as epoll reports them or as a socket's own state shows
// them (settle): each goes to what the connection's state waits for.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/load_engine.hpp"

namespace wsload {

// Turns a mask of readiness bits into progress for one connection, chosen by its record's state.
// handleEvent goes straight on to reading when a handshake or request completes, because
// edge-triggered epoll may not report bytes that are already there again. settle makes the same
// mask with a poll that does not wait, so a caller about to expire a connection sees what has
// arrived. A step may end the connection, so its state must be read again afterwards.
void LoadEngine::watchWrites(std::uint32_t index)
{
    Record& record = records_[index];
    if (record.watchingWrites)
        return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, record.fd, &event) == 0)
        record.watchingWrites = true;
}

void LoadEngine::handleEvent(std::uint32_t index, std::uint32_t events)
{
    Record& record = records_[index];
    const bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (record.state == State::connecting && (events & (EPOLLERR | EPOLLHUP)) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(record.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // SO_ERROR can read 0 although epoll reported a hangup; ECONNRESET then stands in, so that
        // a failure is never reported as success.
        error = error != 0 ? error : ECONNRESET;
        connectFailed(index, error, "connect to " + peer(index) + ": " + std::strerror(error));
        return;
    }
    if (record.state == State::tlsHandshake) {
        // True also means "still shaking hands" or "request partly sent", so state and pending
        // decide whether an answer can be read yet.
        if (!continueTlsHandshake(index) || record.state == State::tlsHandshake || record.pending != Pending::none)
            return;
        readUpgradeResponse(index);
        return;
    }
    if (record.state == State::connecting) {
        if ((events & EPOLLOUT) == 0 || !sendRequest(index) || record.state == State::connecting)
            return;
        if (record.pending != Pending::none || !readable)
            return;
        readUpgradeResponse(index);
        return;
    }
    if (record.state == State::ended || record.state == State::waiting)
        return;
    if ((events & EPOLLOUT) && record.pending != Pending::none && !flushPending(index))
        return;
    // A TLS read may itself have been waiting for writability, so EPOLLOUT alone is reason enough
    // to read a secured connection.
    if (!readable && !secured(index))
        return;
    if (record.state == State::upgrading)
        readUpgradeResponse(index);
    else
        readFrames(index);
}

void LoadEngine::settle(std::uint32_t index)
{
    static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP &&
                  POLLRDHUP == EPOLLRDHUP);
    if (records_[index].fd < 0)
        return;
    pollfd entry{records_[index].fd, POLLIN | POLLOUT | POLLRDHUP, 0};
    // revents is a signed short: going through uint16_t keeps a set top bit from spreading into
    // the upper half of the mask.
    if (::poll(&entry, 1, 0) == 1 && entry.revents != 0)
        handleEvent(index, static_cast<std::uint32_t>(static_cast<std::uint16_t>(entry.revents)));
}

// False when the connection failed. Once the handshake is done, the request goes out.

} // namespace wsload
