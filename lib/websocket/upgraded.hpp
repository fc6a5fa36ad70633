// A socket that has passed the upgrade: its descriptor, closed when this goes, and the loop
// that serves it. The coroutine that holds a connection takes it as its parameter, so the
// descriptor outlives everything in the coroutine's body and closes as its frame goes.
#pragma once

#include <unistd.h>

#include <utility>

#include "http/readiness_set.hpp"

namespace websocket {

class Upgraded {
public:
    Upgraded(int fd, http::ReadinessSet& loop) noexcept : fd_(fd), loop_(&loop) {}
    Upgraded(Upgraded&& other) noexcept : fd_(std::exchange(other.fd_, -1)), loop_(other.loop_) {}
    Upgraded& operator=(Upgraded&&) = delete;
    ~Upgraded()
    {
        if (fd_ >= 0)
            ::close(fd_); // also takes it out of the readiness set
    }

    int fd() const { return fd_; }
    http::ReadinessSet& loop() const { return *loop_; }

private:
    int fd_;
    http::ReadinessSet* loop_;
};

} // namespace websocket
