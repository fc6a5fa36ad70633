/*
 * Opens an IPv4 listening socket on the loopback address and keeps its descriptor until the object
 * is destroyed.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {

LoopbackListener::LoopbackListener(int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so getsockname has to come last to learn the port
    // chosen. The chain stops at the first failure.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        // fd_ is still -1 here, so the destructor does not close the descriptor again.
        return;
    }
    fd_ = fd;
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace testsupport
