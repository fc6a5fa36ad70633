// A listening TCP socket on 127.0.0.1 and a port of the system's choosing, closed with the
// object. The kernel completes connections to it; what is done with them is the test's.
#pragma once

#include <cstdint>

namespace testsupport {

class LoopbackListener {
public:
    // Fails the test if the socket cannot be made; fd() is then -1.
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace testsupport
