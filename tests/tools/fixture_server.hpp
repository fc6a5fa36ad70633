// A WebSocket server for wstally-load's tests whose every behaviour is set by the test: how
// it answers the handshake, whether and when it echoes a close frame, whether it drops its
// connections. It runs on its own thread over poll(), records each request head and peer
// address, and stops (closing everything) with the object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace tooltest {

struct FixtureBehaviour {
    // The response to a handshake, given the accept value its key calls for and the request
    // head; the default is a valid 101.
    std::function<std::string(const std::string& acceptValue, const std::string& request)> answer;
    // How long after a client's close frame the echo goes out, by connection number (0, 1,
    // ...); nullopt: never (the connection stays until the client ends it).
    std::function<std::optional<std::chrono::milliseconds>(std::size_t connection)> echoDelay;
    // On a client's close frame, end the connection (FIN) without echoing it.
    bool endWithoutEcho = false;
    // After the echo, keep the connection open (no FIN) until the client ends it.
    bool keepOpenAfterEcho = false;
};

// Less common behaviours, apart so that a behaviour above can be written as a short list.
struct FixtureExtras {
    // How long after the request the answer to a handshake goes out.
    std::chrono::milliseconds answerDelay{0};
    // When set, a request for /ws-count subscribes to a count: {"count":N} at once and then
    // once a second, N the count this gives for the other connections upgraded at the time.
    std::function<std::int64_t(std::size_t held)> countReported;
};

// Behaviours tests often want: a server that never answers a close frame, and one that
// answers a handshake with `answer` whatever it asks.
FixtureBehaviour neverEchoing();
FixtureBehaviour answering(const std::string& answer);

// The valid 101 for `acceptValue`.
std::string switchingProtocols(const std::string& acceptValue, const std::string& extraHeaders = "");

class FixtureServer {
public:
    explicit FixtureServer(FixtureBehaviour behaviour = {}, FixtureExtras extras = {});
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    std::string url(const std::string& path = "/ws") const;

    // Ends every connection the server holds (FIN), as a server going away does.
    void dropAll();
    std::vector<std::string> requests() const;
    std::vector<std::string> peerAddresses() const; // "127.0.0.2", one per connection accepted
    // When each connection was accepted, in order.
    std::vector<std::chrono::steady_clock::time_point> acceptTimes() const;
    std::size_t openConnections() const;
    // Close frames received from clients so far.
    std::size_t closeFrames() const { return closeFrames_; }
    // Waits (up to `timeout`) until `count` connections are open.
    bool waitOpen(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Connection {
        int fd = -1;
        std::size_t number = 0;
        std::string input;
        bool upgraded = false;
        std::optional<std::chrono::steady_clock::time_point> echoAt;
        std::optional<std::chrono::steady_clock::time_point> countAt; // a count subscriber's next count
        std::string answer;                                          // the handshake's, not yet sent
        std::chrono::steady_clock::time_point answerAt{};
    };
    void sendCounts(std::chrono::steady_clock::time_point now);
    void run();
    void serve(Connection& connection);

    FixtureBehaviour behaviour_;
    FixtureExtras extras_;
    testsupport::LoopbackListener listener_{4096};
    mutable std::mutex mutex_; // guards the four vectors and dropRequested_
    std::vector<std::string> requests_;
    std::vector<std::string> peers_;
    std::vector<std::chrono::steady_clock::time_point> acceptTimes_;
    std::vector<Connection> connections_; // touched by the server thread only, but counted under the mutex
    bool dropRequested_ = false;
    std::atomic<std::size_t> closeFrames_{0};
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tooltest
