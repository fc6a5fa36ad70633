// A worker's event loop: opens its share of the connections over non-blocking sockets and
// epoll, holds each in a 32-byte record, sends pings and messages, and closes them all.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client_handshake.hpp"
#include "command_line.hpp"
#include "outcome.hpp"
#include "worker_report.hpp"

namespace wsload {

struct EngineSettings {
    Endpoint target;
    std::vector<SocketAddress> sources; // round-robin by connection index; empty: any
    std::uint32_t connections = 0;
    double rate = 0;                    // per second; 0: unlimited
    std::uint32_t inflight = 1;
    Micros timeout{};
    std::optional<Micros> pingInterval;
    std::optional<Micros> sendInterval;
    std::uint32_t messageSize = 0;
    CloseMode closeMode = CloseMode::graceful;
};

class LoadEngine {
public:
    static Outcome<std::unique_ptr<LoadEngine>> create(EngineSettings settings);
    ~LoadEngine();
    LoadEngine(const LoadEngine&) = delete;
    LoadEngine& operator=(const LoadEngine&) = delete;

    // Also wait for input on `fd`; runOnce() tells when it is readable.
    bool watchControl(int fd);
    // Waits at most `maxWait` for events, then does whatever is due. True when the control
    // descriptor is readable.
    bool runOnce(std::chrono::milliseconds maxWait);
    // Stops opening, drops handshakes in flight and closes the held connections as set.
    void beginClose();
    bool finished() const { return closing_ && closingLeft_ == 0; }

    WorkerPhase phase() const;
    WorkerReport report() const;
    // The first detail of each failure kind (and of drops) not handed out before.
    std::vector<FailureDetail> takeNewDetails();

private:
    // closing: our close frame is out; draining: the echo came, the server's FIN is awaited.
    enum class State : std::uint8_t { waiting, connecting, upgrading, open, closing, draining, ended };
    enum class Pending : std::uint8_t { none, request, ping, message, close };

    // Everything kept per connection. Bytes to send are rebuilt from `pending` (the request
    // from the index, frames are shared), so a partial write needs only its offset.
    struct Record {
        std::int32_t fd = -1;
        std::uint32_t startedUs = 0;   // low 32 bits of the clock when connect began
        std::uint32_t payloadLeft = 0; // of the incoming frame, still to skip
        std::uint32_t writeOffset = 0; // of the pending bytes, already sent
        State state = State::waiting;
        Pending pending = Pending::none;
        std::uint8_t headerHave = 0;
        bool watchingWrites = false;   // EPOLLOUT is in the epoll registration
        std::uint8_t header[10] = {};  // an incoming frame header split across reads
    };
    static_assert(sizeof(Record) == 32);

    struct Sweep {
        std::optional<Micros> interval;
        Pending kind = Pending::none;
        std::uint64_t position = 0; // connections visited since the start, all rounds
    };

    explicit LoadEngine(EngineSettings settings);
    static bool isHandshaking(State state) { return state == State::connecting || state == State::upgrading; }
    static bool isClosing(State state) { return state == State::closing || state == State::draining; }

    std::uint32_t nowLow() const { return static_cast<std::uint32_t>(nowUs_); }
    int waitMillis(std::chrono::milliseconds maxWait) const;
    void startConnections();
    void startConnection(std::uint32_t index);
    void handleEvent(std::uint32_t index, std::uint32_t events);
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
    void abandonCloses();

    void failConnection(std::uint32_t index, FailureKind kind, const std::string& detail);
    void endHeld(std::uint32_t index, const std::string& dropReason);
    void endOnError(std::uint32_t index, int error, std::string_view during);
    void closeDescriptor(std::uint32_t index, bool reset);
    void noteDetail(std::string_view key, const std::string& text);

    EngineSettings settings_;
    int epoll_ = -1;
    std::vector<Record> records_;
    std::vector<char> buffer_;
    std::vector<epoll_event> events_;
    std::vector<std::uint32_t> rereads_;
    std::unordered_map<std::uint32_t, std::string> partialHeads_; // response heads still incomplete
    KeySeed seed_;
    std::string requestScratch_;
    std::string pingFrame_, messageFrame_, closeFrame_;
    std::string peer_;

    std::uint64_t startUs_ = 0; // CLOCK_MONOTONIC at creation
    std::uint64_t nowUs_ = 0;   // since creation
    std::uint32_t started_ = 0;
    std::uint32_t inflight_ = 0;
    std::uint32_t held_ = 0;
    std::uint32_t closingLeft_ = 0;
    std::uint32_t oldestHandshake_ = 0;
    std::uint64_t nextExpiryCheckUs_ = 0;
    std::uint64_t closeDeadlineUs_ = 0;
    bool closing_ = false;
    Sweep pingSweep_, sendSweep_;

    WorkerReport counters_; // the counting fields only; report() fills in the rest
    std::vector<std::string> detailKeysSeen_;
    std::vector<FailureDetail> newDetails_;
};

} // namespace wsload
