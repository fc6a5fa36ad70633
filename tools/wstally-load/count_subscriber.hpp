// A subscriber to a server's /ws-count: keeps the latest count the server announced and
// reconnects (once a second at most) after losing it. Driven by poll() from outside.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "value_parsers.hpp"
#include "ws_endpoint.hpp"

namespace wsload {

class CountSubscriber {
public:
    using Clock = std::chrono::steady_clock;

    CountSubscriber(Endpoint endpoint, Micros timeout);
    ~CountSubscriber();
    CountSubscriber(const CountSubscriber&) = delete;
    CountSubscriber& operator=(const CountSubscriber&) = delete;

    // The entry to poll; its fd is -1 while there is no connection.
    pollfd pollEntry() const;
    void handle(short revents);
    // Starts a connection when there is none and it is time, and enforces the timeout.
    void tick(Clock::time_point now);

    // The latest count; nullopt while not subscribed.
    std::optional<std::int64_t> count() const { return count_; }
    bool everCounted() const { return everCounted_; }
    // Why the last attempt or subscription ended; empty while none has.
    const std::string& lastError() const { return lastError_; }
    const Endpoint& endpoint() const { return endpoint_; }

private:
    enum class Stage { down, connecting, upgrading, open };

    void startConnecting(Clock::time_point now);
    void sendRequest();
    void readAvailable();
    void readFrames();
    void fail(const std::string& error);

    Endpoint endpoint_;
    Micros timeout_;
    int fd_ = -1;
    Stage stage_ = Stage::down;
    Clock::time_point stageSince_{};
    Clock::time_point nextAttempt_{};
    std::string key_;
    std::string buffer_;
    std::string lastError_;
    std::optional<std::int64_t> count_;
    bool everCounted_ = false;
};

} // namespace wsload
