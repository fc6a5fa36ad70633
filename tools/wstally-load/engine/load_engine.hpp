// A worker's event loop: opens its share of the connections over non-blocking sockets and
// epoll (through TLS for wss://), holds each in a 32-byte record, sends pings and messages,
// ramps the number open up and down as the schedule asks, and closes them all, so that each
// connection opened ends in exactly one bucket: dropped, or one of the close buckets.
//
// A record's states: waiting -> connecting -> [tlsHandshake ->] upgrading -> open ->
// closing (our close frame is out) -> draining (the echo came; the server's end of stream
// is awaited) -> ended. Any handshake state -> ended (failed or cancelled); open -> ended
// (dropped, or reset by us when closing).
#pragma once

#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/client_handshake.hpp"
#include "client/tls_client.hpp"
#include "engine/close_mode.hpp"
#include "engine/load_schedule.hpp"
#include "engine/start_pacer.hpp"
#include "engine/worker_report.hpp"
#include "values/outcome.hpp"

namespace wsload {

struct EngineSettings {
    std::vector<Endpoint> targets;
    std::vector<std::uint32_t> targetCycle; // the target of connection i: targetCycle[i mod size]
    std::vector<SocketAddress> sources; // by connection index, cyclically; empty: any
    LoadSchedule schedule;
    std::uint32_t inflight = 1;
    Micros timeout{};
    Micros closeTimeout{};
    std::optional<Micros> pingInterval;
    std::optional<Micros> sendInterval;
    std::uint32_t messageSize = 0;
    CloseMode closeMode = CloseMode::graceful;
    RequestExtras request;
    std::shared_ptr<TlsContext> tls; // set for wss://
};

class LoadEngine {
public:
    static Outcome<std::unique_ptr<LoadEngine>> create(EngineSettings settings);
    ~LoadEngine();
    LoadEngine(const LoadEngine&) = delete;
    LoadEngine& operator=(const LoadEngine&) = delete;

    // Also wait for input on `fd`; runOnce() tells when it is readable. unwatchControl()
    // stops that, e.g. once the descriptor has reached its end.
    bool watchControl(int fd);
    void unwatchControl(int fd);
    // The schedule's clock begins now, not when the engine was made: for a run that sets up
    // first and then waits for its start. Before the first runOnce() only.
    void startClockNow();
    // Waits at most `maxWait` for events, then does whatever is due. True when the control
    // descriptor is readable.
    bool runOnce(std::chrono::milliseconds maxWait);
    // Stops opening, cancels handshakes in flight and closes the held connections as set, a
    // batch a turn (so that a worker closing tens of thousands keeps reporting).
    void beginClose();
    bool finished() const { return closing_ && downCursor_ >= started_ && closingLeft_ == 0 && inflight_ == 0; }

    WorkerPhase phase() const;
    WorkerReport report() const;
    // The first detail of each failure kind (and of drops) not handed out before.
    std::vector<FailureDetail> takeNewDetails();
    // The handshakes completed since the last call, by when.
    RateSlots takeNewConnects() { return std::exchange(newConnects_, {}); }

private:
    enum class State : std::uint8_t { waiting, connecting, tlsHandshake, upgrading, open, closing, draining, ended };
    enum class Pending : std::uint8_t { none, request, ping, message, close };
    static constexpr std::uint8_t pingOutstanding = 1;

    // Everything kept per connection. Bytes to send are rebuilt from `pending` (the request
    // from the index, frames are shared), so a partial write needs only its offset.
    // `stampUs` is when connect began, then when the last ping went out, then when closing began.
    struct Record {
        std::int32_t fd = -1;
        std::uint32_t stampUs = 0;     // low 32 bits of the engine's clock
        std::uint32_t payloadLeft = 0; // of the incoming frame, still to skip
        std::uint32_t writeOffset = 0; // of the pending bytes, already sent
        State state = State::waiting;
        Pending pending = Pending::none;
        std::uint8_t headerHave = 0;
        bool watchingWrites = false;   // EPOLLOUT is in the epoll registration
        std::uint8_t header[10] = {};  // an incoming frame header split across reads
        std::uint8_t flags = 0;        // pingOutstanding
        // While connecting: the target's address in use (low 4 bits) and the one it began
        // with (high 4 bits), so that each address is tried once.
        std::uint8_t address = 0;
    };
    static_assert(sizeof(Record) == 32);

    struct Sweep {
        std::optional<Micros> interval;
        Pending kind = Pending::none;
        std::uint64_t position = 0; // connections visited since the start, all rounds
    };

    explicit LoadEngine(EngineSettings settings);
    static bool isHandshaking(State s) { return s == State::connecting || s == State::tlsHandshake || s == State::upgrading; }
    static bool isClosing(State state) { return state == State::closing || state == State::draining; }

    std::uint32_t nowLow() const { return static_cast<std::uint32_t>(nowUs_); }
    std::uint32_t targetOf(std::uint32_t index) const { return settings_.targetCycle[index % settings_.targetCycle.size()]; }
    const Endpoint& targetFor(std::uint32_t index) const { return settings_.targets[targetOf(index)]; }
    // A wss:// connection with its TLS session; the ws:// ones of a mixed run have none.
    bool secured(std::uint32_t index) const { return !sessions_.empty() && sessions_[index] != nullptr; }
    const std::string& peer(std::uint32_t index) const { return peers_[targetOf(index)]; }
    TargetTally& tally(std::uint32_t index) { return counters_.targets[targetOf(index)]; }
    std::uint32_t freshNowLow();
    int waitMillis(std::chrono::milliseconds maxWait) const;
    // The stages' clock: the engine's, less the time it waited at the peaks.
    Micros scheduleNow() const;
    std::uint64_t wantedStarted() const;
    // At the end of a stage that a falling one follows, the stages' clock waits until every
    // connection that the peak calls for has been started and none is in flight (each within
    // --timeout), so that a ramp down never takes connections from a peak not yet reached.
    void holdAtPeak();
    void followSchedule();
    void startConnection(std::uint32_t index);
    // Opens the socket to the record's address and begins connecting; false when that failed.
    bool openSocket(std::uint32_t index);
    // A connection that could not be made to one address tries the target's next one, as
    // browsers do; when none is left it has failed.
    void connectFailed(std::uint32_t index, int error, const std::string& detail);
    // Handles whatever the socket already has (data, end, error, room) as if its event had
    // come: nothing is given up on while its answer sits unread.
    void settle(std::uint32_t index);
    void handleEvent(std::uint32_t index, std::uint32_t events);
    bool continueTlsHandshake(std::uint32_t index);
    bool sendRequest(std::uint32_t index);
    void watchWrites(std::uint32_t index);
    void readUpgradeResponse(std::uint32_t index);
    void readFrames(std::uint32_t index);
    bool consumeFrames(std::uint32_t index, const char* data, std::size_t size);
    bool onCloseFrame(std::uint32_t index);
    std::string_view pendingBytes(std::uint32_t index);
    bool flushPending(std::uint32_t index);
    void runSweep(Sweep& sweep);
    void expireHandshakes();
    void retryReads();
    void expireCloses();
    void continueClosing();

    // The socket or its TLS session; -1 with errno EAGAIN when it would block, EPROTO for a
    // TLS failure (tlsError_ then says why).
    ssize_t receive(std::uint32_t index, char* data, std::size_t size);
    ssize_t transmit(std::uint32_t index, const char* data, std::size_t size);

    void failConnection(std::uint32_t index, FailureKind kind, const std::string& detail);
    void cancelHandshake(std::uint32_t index);
    void closeHeld(std::uint32_t index);
    void endHeld(std::uint32_t index, const std::string& dropReason);
    void endOnError(std::uint32_t index, int error, std::string_view during);
    void closeDescriptor(std::uint32_t index, bool reset);
    void noteDetail(std::string_view key, const std::string& text);

    EngineSettings settings_;
    int epoll_ = -1;
    std::vector<Record> records_;
    std::vector<SSL*> sessions_; // by record, for wss:// only
    std::vector<char> buffer_;
    std::vector<epoll_event> events_;
    std::vector<std::uint32_t> rereads_;
    std::unordered_map<std::uint32_t, std::string> partialHeads_; // response heads still incomplete
    std::deque<std::uint32_t> closeQueue_; // closing records, in the order their closing began
    KeySeed seed_;
    std::string requestScratch_;
    std::string pingFrame_, messageFrame_, closeFrame_;
    std::vector<std::string> peers_; // "host:port" by target
    std::vector<std::uint8_t> preferredAddress_; // by target: where new connections begin
    StartPacer pacer_;
    std::string tlsError_;

    std::uint64_t startUs_ = 0; // CLOCK_MONOTONIC at creation
    std::uint64_t nowUs_ = 0;   // since creation
    std::uint32_t started_ = 0;
    std::uint32_t downCursor_ = 0; // records below it were closed by a ramp down or are over
    std::uint32_t inflight_ = 0;
    std::uint32_t held_ = 0;
    std::uint32_t closingLeft_ = 0;
    std::uint32_t oldestHandshake_ = 0;
    std::uint64_t nextExpiryCheckUs_ = 0;
    std::uint32_t peakHeld_ = 0;
    std::vector<Micros> peaks_;        // stage ends that a falling stage follows, in order
    std::size_t nextPeak_ = 0;
    std::optional<std::uint64_t> waitingAtPeakSinceUs_;
    std::uint64_t waitedAtPeaksUs_ = 0;
    bool closing_ = false;
    Sweep pingSweep_, sendSweep_;

    WorkerReport counters_; // the counting fields only; report() fills in the rest
    RateSlots newConnects_;
    std::vector<std::string> detailKeysSeen_;
    std::vector<FailureDetail> newDetails_;
};

} // namespace wsload
