// Events counted per tenth of a second of the machine's monotonic clock (CLOCK_MONOTONIC,
// the same in every process), so that the counts of several worker processes add up slot by
// slot and the busiest second is read from the events' own times, not from when their
// reports happened to arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsload {

class RateSlots {
public:
    static constexpr std::chrono::milliseconds slotLength{100};

    // One event at `monotonicMicros`.
    void add(std::uint64_t monotonicMicros);
    void merge(const RateSlots& other);
    bool empty() const { return counts_.empty(); }

    // The most events in ten consecutive slots (one second, on tenth-of-a-second bounds);
    // nullopt with no event.
    std::optional<std::uint64_t> busiestSecond() const;

    // "FIRST:C,C,..." (FIRST the first slot's number, then each slot's count in order).
    std::string encode() const;
    static std::optional<RateSlots> decode(std::string_view text);

    // The slots renumbered `by` lower: slot N becomes N - by (e.g. counted from a run's start).
    void shiftBack(std::int64_t by) { first_ -= by; }
    std::int64_t firstSlot() const { return first_; }
    const std::vector<std::uint32_t>& counts() const { return counts_; }
    // From a first slot and the counts from there; a count past 2^32-1 is kept at that.
    static RateSlots fromCounts(std::int64_t first, const std::vector<std::uint64_t>& counts);

private:
    void addToSlot(std::int64_t slot, std::uint64_t count);

    std::int64_t first_ = 0;
    // From the first slot with an event to the last; a run spends about 3.5 MB a day of
    // completions this way, only while connections are being opened.
    std::vector<std::uint32_t> counts_;
};

} // namespace wsload
