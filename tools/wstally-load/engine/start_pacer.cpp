// The bucket refills continuously; the window keeps a count per 1 ms slot in a ring, and
// moving to a later slot forgets the slots that fall out of the last 1,001.
#include "engine/start_pacer.hpp"

#include <algorithm>
#include <cmath>

namespace wsload {

StartPacer::StartPacer(double rate, std::uint32_t ceiling)
    : rate_(rate), capacity_(std::max(1.0, rate * 0.005)), tokens_(1.0), ceiling_(std::max<std::uint32_t>(1, ceiling))
{
}

std::uint32_t StartPacer::ceilingFor(double rate)
{
    return static_cast<std::uint32_t>(std::clamp(std::ceil(rate - 1e-9), 1.0, 4e9));
}

void StartPacer::refill(std::uint64_t nowUs)
{
    if (nowUs <= lastUs_)
        return;
    tokens_ = std::min(capacity_, tokens_ + static_cast<double>(nowUs - lastUs_) * rate_ / 1e6);
    lastUs_ = nowUs;
}

void StartPacer::forgetBefore(std::uint64_t slot)
{
    if (slot <= newestSlot_)
        return;
    // At most one round of the ring: every slot it passes is reused for a newer one.
    const std::uint64_t steps = std::min<std::uint64_t>(slot - newestSlot_, slots);
    for (std::uint64_t step = 1; step <= steps; ++step) {
        std::uint32_t& count = perSlot_[(newestSlot_ + step) % slots];
        inWindow_ -= count;
        count = 0;
    }
    newestSlot_ = slot;
}

std::uint64_t StartPacer::allowed(std::uint64_t nowUs)
{
    if (!limited())
        return ~std::uint64_t(0);
    refill(nowUs);
    forgetBefore(nowUs / slotUs);
    const auto tokens = static_cast<std::uint64_t>(tokens_);
    return std::min<std::uint64_t>(tokens, ceiling_ > inWindow_ ? ceiling_ - inWindow_ : 0);
}

void StartPacer::started(std::uint64_t nowUs)
{
    forgetBefore(nowUs / slotUs);
    ++perSlot_[newestSlot_ % slots];
    ++inWindow_;
    tokens_ -= 1;
}

std::uint64_t StartPacer::waitMicros(std::uint64_t nowUs) const
{
    if (!limited())
        return 0;
    const double tokens = std::min(capacity_, tokens_ + static_cast<double>(nowUs > lastUs_ ? nowUs - lastUs_ : 0) * rate_ / 1e6);
    std::uint64_t wait = tokens >= 1 ? 0 : static_cast<std::uint64_t>(std::ceil((1 - tokens) * 1e6 / rate_));
    if (inWindow_ >= ceiling_) {
        // The oldest start still counted leaves the window 1,001 slots after its own.
        const std::uint64_t nowSlot = std::max(nowUs / slotUs, newestSlot_);
        const std::uint64_t first = std::max(nowSlot >= slots - 1 ? nowSlot - (slots - 1) : 0,
                                             newestSlot_ >= slots - 1 ? newestSlot_ - (slots - 1) : 0);
        for (std::uint64_t slot = first; slot <= newestSlot_; ++slot)
            if (perSlot_[slot % slots] > 0) {
                wait = std::max(wait, (slot + slots) * slotUs - std::min(nowUs, (slot + slots) * slotUs));
                break;
            }
    }
    return wait;
}

} // namespace wsload
