// What a worker tells the parent over its pipe, one line at a time: "R key=value ..." with
// its counters and latency histogram, or "N key text" with the first detail of a failure kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure_kind.hpp"
#include "latency_histogram.hpp"

namespace wsload {

enum class WorkerPhase : std::uint8_t { ramp, hold, closing, done };

struct WorkerReport {
    WorkerPhase phase = WorkerPhase::ramp;
    std::uint64_t started = 0;    // connection attempts begun
    std::uint64_t connected = 0;  // handshakes completed, ever
    std::uint64_t held = 0;       // open now
    std::uint64_t inflight = 0;   // connecting or waiting for the 101
    std::array<std::uint64_t, failureKindCount> failures{};
    std::uint64_t dropped = 0;    // ended by the server or the network while held
    std::uint64_t closed = 0;     // closed by us: echo received, or reset sent
    std::uint64_t closeTimeouts = 0; // no echo in time
    std::uint64_t pingsSent = 0;
    std::uint64_t pongs = 0;
    std::uint64_t messagesSent = 0;
    std::uint64_t rssBytes = 0;
    std::int64_t lastConnectUs = 0; // CLOCK_MONOTONIC microseconds of the last completed handshake
    LatencyHistogram latency;

    std::uint64_t failed() const;
    // Sums counters, keeps the earliest phase and the latest handshake time.
    void add(const WorkerReport& other);
};

std::string encodeReport(const WorkerReport& report);
std::optional<WorkerReport> decodeReport(std::string_view line);

struct FailureDetail {
    std::string key; // a failureKey() or "dropped"
    std::string text;
};

std::string encodeFailureDetail(const FailureDetail& detail);
std::optional<FailureDetail> decodeFailureDetail(std::string_view line);

} // namespace wsload
