/*
 * Keeps one counter per slot in a gapless vector that starts at slot first_. Single events,
 * merges, decoded text and ready-made counts all go through addToSlot(), which alone grows the
 * vector at either end. Zero counts are skipped on the way in, so both ends of the vector hold
 * slots with events.
 */
#include "values/rate_slots.hpp"

#include <algorithm>
#include <limits>

#include "values/read_number.hpp"

namespace wsload {
namespace {

constexpr std::int64_t slotMicros = std::chrono::duration_cast<std::chrono::microseconds>(RateSlots::slotLength).count();
constexpr std::size_t slotsPerSecond = 10;
// A decoded report covers the time since the one before: far less than this.
constexpr std::size_t maxDecodedSlots = 1'000'000;

} // namespace

void RateSlots::add(std::uint64_t monotonicMicros)
{
    // Rounds down to the slot's number: 1,250,000 us is slot 12.
    addToSlot(static_cast<std::int64_t>(monotonicMicros) / slotMicros, 1);
}

void RateSlots::merge(const RateSlots& other)
{
    for (std::size_t i = 0; i < other.counts_.size(); ++i)
        if (other.counts_[i] != 0)
            addToSlot(other.first_ + static_cast<std::int64_t>(i), other.counts_[i]);
}

void RateSlots::addToSlot(std::int64_t slot, std::uint64_t count)
{
    if (counts_.empty()) {
        first_ = slot;
        counts_.push_back(0);
    } else if (slot < first_) {
        // An earlier slot moves every stored count up; first_ must follow at once, since the index
        // below is taken from it.
        counts_.insert(counts_.begin(), static_cast<std::size_t>(first_ - slot), 0);
        first_ = slot;
    } else if (const auto index = static_cast<std::size_t>(slot - first_); index >= counts_.size()) {
        counts_.resize(index + 1, 0);
    }
    std::uint32_t& at = counts_[static_cast<std::size_t>(slot - first_)];
    // The sum is made in 64 bits and then capped, so a full slot stays at 4,294,967,295 instead of
    // wrapping to a small count.
    at = static_cast<std::uint32_t>(std::min<std::uint64_t>(at + count, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::uint64_t> RateSlots::busiestSecond() const
{
    if (counts_.empty())
        return std::nullopt;
    std::uint64_t inWindow = 0, busiest = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        inWindow += counts_[i];
        // At i = 10 slot 0 leaves, so the window holds slots 1 to 10. Before that it is still
        // filling, and a shorter series gives its plain total.
        if (i >= slotsPerSecond)
            inWindow -= counts_[i - slotsPerSecond];
        busiest = std::max(busiest, inWindow);
    }
    return busiest;
}

RateSlots RateSlots::fromCounts(std::int64_t first, const std::vector<std::uint64_t>& counts)
{
    RateSlots slots;
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] != 0)
            slots.addToSlot(first + static_cast<std::int64_t>(i), counts[i]);
    return slots;
}

std::string RateSlots::encode() const
{
    std::string text = std::to_string(first_) + ":";
    for (std::size_t i = 0; i < counts_.size(); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(counts_[i]);
    return text;
}

std::optional<RateSlots> RateSlots::decode(std::string_view text)
{
    const auto colon = text.find(':');
    std::int64_t slot = 0;
    if (colon == std::string_view::npos || !readNumber(text.substr(0, colon), slot))
        return std::nullopt;
    RateSlots slots;
    std::string_view rest = text.substr(colon + 1);
    // Each pass reads one slot's count.
    for (std::size_t i = 0; i < maxDecodedSlots; ++i, ++slot) {
        const auto comma = rest.find(',');
        std::uint32_t count = 0;
        if (!readNumber(rest.substr(0, comma), count))
            return std::nullopt;
        // Zeros still advance `slot` but are not stored: "5:0,3,0" gives first slot 6 with the
        // single count 3.
        if (count != 0)
            slots.addToSlot(slot, count);
        // No further comma means this was the last count; the only way to succeed.
        if (comma == std::string_view::npos)
            return slots;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

} // namespace wsload
