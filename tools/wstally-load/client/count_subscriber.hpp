// A subscriber to a server's /ws-count: keeps the latest count the server announced, says
// since when it has been down and why, and reconnects with back-off (1 s, doubling up to
// 10 s, back to 1 s once subscribed). Speaks TLS for wss:// URLs. Driven by poll() from
// outside.
//
//   down --time to try--> connecting --connected, ws://--> upgrading --101--> open
//   connecting --connected, wss://--> securing --TLS handshake done--> upgrading
//   open --{"count":N}--> open, counted
//   any --refused, reset, closed, no answer within the timeout--> down (unreachable)
//   securing --certificate not trusted, not TLS--> down (TLS failed)
//   upgrading --not a 101--> down (not a count endpoint)
//   open --not a count, or none within firstCountWait()--> down (not a count endpoint)
//   open, counted --no count for countSilenceLimit()--> down (unreachable: the server, or
//                  the path to it, went silent without closing; a link down, a stopped host)
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

#include "client/client_handshake.hpp"
#include "client/tls_client.hpp"
#include "client/tls_session.hpp"
#include "client/ws_endpoint.hpp"
#include "values/value_parsers.hpp"

namespace wsload {

// How a subscriber asks: TLS for wss:// URLs, the -H headers.
struct CountRequest {
    std::shared_ptr<const TlsContext> tls; // needed for a wss:// URL
    RequestExtras extras;                  // headers only: a count endpoint takes no subprotocol
};

class CountSubscriber {
public:
    using Clock = std::chrono::steady_clock;

    // Why the last attempt or subscription ended.
    enum class Problem : std::uint8_t {
        none,
        unreachable,     // refused, timed out, reset or closed: the server may come back
        notCountEndpoint, // it answered, but not as a count endpoint: refused the upgrade, or
                          // sent a first message that is not {"count":N}
        tlsFailed         // the TLS handshake failed: a certificate not trusted or for another
                          // name, or no TLS spoken there
    };

    // `timeout` limits connecting and the upgrade; the first count after the upgrade is
    // awaited for firstCountWait(timeout).
    CountSubscriber(Endpoint endpoint, Micros timeout, CountRequest request = {});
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
    bool up() const { return count_.has_value(); }
    // Count messages received so far: a new one each time the server tells its count.
    std::uint64_t messages() const { return messages_; }
    bool everCounted() const { return everCounted_; }
    // When the server was last seen going down (or when watching began, if it never was
    // up); meaningful while !up().
    Clock::time_point downSince() const { return downSince_; }
    Problem problem() const { return problem_; }
    // Found to be a URL that cannot be watched as given: not a count endpoint, or TLS failed.
    bool wrongUrl() const { return problem_ == Problem::notCountEndpoint || problem_ == Problem::tlsFailed; }
    // Why the last attempt or subscription ended; empty while none has.
    const std::string& lastError() const { return lastError_; }
    // Upgraded and waiting for the first {"count":N}.
    bool awaitingFirstCount() const { return stage_ == Stage::open && !count_; }
    // Why there is no count: lastError(), or before any attempt ended, what it waits for.
    std::string whyNoCount() const;
    // For the end of watching: an upgraded subscription that never counted is not a count
    // endpoint, since a count endpoint counts at once.
    void endWaiting();
    const Endpoint& endpoint() const { return endpoint_; }

private:
    enum class Stage { down, connecting, securing, upgrading, open };

    void startConnecting(Clock::time_point now);
    void connectTo(std::size_t address);
    void connectFailed(int error, const std::string& text);
    void connected();
    void continueHandshake();
    void sendRequest();
    // recv() and send(), or their TLS counterparts: bytes moved, 0 when it would block, -1
    // after a failure (then handled) or the peer's end.
    ssize_t receive(char* data, std::size_t size);
    ssize_t transmit(const std::string& data);
    void tlsFailed(TlsSession::Step step, const std::string& during);
    void readAvailable();
    void readFrames();
    void fail(Problem problem, const std::string& error);

    Endpoint endpoint_;
    Micros timeout_;
    CountRequest request_;
    int fd_ = -1;
    std::unique_ptr<TlsSession> tls_;
    bool wantWrite_ = false; // TLS asked for writability before it can go on
    Stage stage_ = Stage::down;
    Clock::time_point stageSince_{};
    Clock::time_point lastCountAt_{};
    Clock::time_point nextAttempt_{};
    Clock::time_point downSince_;
    std::chrono::seconds backoff_{1};
    std::size_t preferredAddress_ = 0; // of endpoint_.addresses: where an attempt begins
    std::size_t addressInUse_ = 0;
    std::size_t triedAddresses_ = 0;   // in this attempt
    std::string key_;
    std::string buffer_;
    std::string lastError_;
    Problem problem_ = Problem::none;
    std::optional<std::int64_t> count_;
    std::uint64_t messages_ = 0;
    bool everCounted_ = false;
};

// How long an upgraded subscription may stay silent: a count endpoint sends its count at
// once, so 2 s, or `timeout` when shorter.
Micros firstCountWait(Micros timeout);

// How long a subscription that has counted may go without a count before the server is
// taken for down: it counts every second, so 3 s, or `timeout` when longer.
Micros countSilenceLimit(Micros timeout);

// The count in a /ws-count payload: exactly {"count":N}, with or without a line feed.
std::optional<std::int64_t> parseCountMessage(std::string_view payload);

} // namespace wsload
