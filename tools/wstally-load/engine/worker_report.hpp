// What a worker tells the parent over its pipe, one line at a time: "R key=value ..." with
// its counters and latency histograms, or "N key text" with the first detail of a failure
// kind. A report with phase "done" is the worker's last word: every connection it opened is
// then in exactly one of dropped and the four close buckets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values/failure_kind.hpp"
#include "values/latency_histogram.hpp"
#include "values/rate_slots.hpp"

namespace wsload {

enum class WorkerPhase : std::uint8_t { ramp, hold, closing, done };

// How the connections that we closed ended.
struct CloseCounts {
    std::uint64_t echo = 0;    // our close frame was answered with the server's
    std::uint64_t noEcho = 0;  // the server ended the connection without answering it
    std::uint64_t reset = 0;   // we reset the connection (--close abort, or a frame half-written)
    std::uint64_t gaveUp = 0;  // no answer within --close-timeout; we closed the socket
    std::uint64_t total() const { return echo + noEcho + reset + gaveUp; }
};

// One target's share of a run, for the per-target lines and the /metrics page.
struct TargetTally {
    std::uint64_t started = 0;
    std::uint64_t connected = 0;
    std::uint64_t held = 0;
    std::uint64_t failed = 0; // all kinds
    std::uint64_t dropped = 0;
    std::uint64_t closed = 0;
    LatencyHistogram handshake;
    std::uint64_t peakHeld = 0; // the most open at once (summed: each worker's own)
    // `failed` by kind; all zero in a run read back from --json, which keeps the total only.
    std::array<std::uint64_t, failureKindCount> failures{};

    void addFailure(FailureKind kind);
    void add(const TargetTally& other);
};

struct WorkerReport {
    WorkerPhase phase = WorkerPhase::ramp;
    std::uint64_t started = 0;    // connection attempts begun
    std::uint64_t connected = 0;  // handshakes completed, ever
    std::uint64_t held = 0;       // open now
    // The most open at once. Summed over workers, each at its own peak: they follow one
    // schedule, so their peaks fall together, which samples taken now and then would miss.
    std::uint64_t peakHeld = 0;
    std::uint64_t inflight = 0;   // connecting or in the handshake
    std::array<std::uint64_t, failureKindCount> failures{};
    std::uint64_t cancelled = 0;  // handshakes given up because the run was closing or ramping down
    std::uint64_t dropped = 0;    // ended by the server or the network while held
    CloseCounts close;
    std::uint64_t pingsSent = 0;
    std::uint64_t pongs = 0;      // answers to our pings
    std::uint64_t messagesSent = 0;
    std::uint64_t rssBytes = 0;
    std::int64_t firstConnectUs = 0; // CLOCK_MONOTONIC microseconds of the first completed handshake
    std::int64_t lastConnectUs = 0;  // and of the last one
    LatencyHistogram handshake;
    LatencyHistogram pingRoundTrip;
    // Handshakes completed since the worker's previous report, by when: news, not a total,
    // so add() leaves it out.
    RateSlots newConnects;
    std::vector<TargetTally> targets; // by the run's target index

    std::uint64_t failed() const;
    // Sums counters, keeps the earliest phase, the earliest first and the latest last handshake.
    void add(const WorkerReport& other);
};

std::string encodeReport(const WorkerReport& report);
std::optional<WorkerReport> decodeReport(std::string_view line);

struct FailureDetail {
    std::string key; // a failureKey(), "dropped" or "close"
    std::string text;
};

std::string encodeFailureDetail(const FailureDetail& detail);
std::optional<FailureDetail> decodeFailureDetail(std::string_view line);

} // namespace wsload
