// --rate for one worker: a token bucket that spreads new connections evenly (it holds at
// most 5 ms of tokens, so there are no bursts), and a hard ceiling on the starts in any
// one-second window, so that a loop that fell behind never makes up for it in a burst.
// The ceiling is counted in 1 ms slots over the last 1,001 of them: never more than
// `ceiling` starts in any second.
#pragma once

#include <array>
#include <cstdint>

namespace wsload {

class StartPacer {
public:
    // `rate` new connections a second at most (0: no limit); `ceiling` in any one-second
    // window, at least 1.
    StartPacer(double rate, std::uint32_t ceiling);

    bool limited() const { return rate_ > 0; }
    // How many may start at `nowUs` (the caller's monotonic clock, microseconds).
    std::uint64_t allowed(std::uint64_t nowUs);
    // One started at `nowUs` (after allowed() at the same time).
    void started(std::uint64_t nowUs);
    // Microseconds from `nowUs` until allowed() may be above 0 again.
    std::uint64_t waitMicros(std::uint64_t nowUs) const;

    // The window ceiling that goes with a worker's rate: the rate rounded up, at least 1.
    static std::uint32_t ceilingFor(double rate);

private:
    static constexpr std::uint64_t slotUs = 1000;
    static constexpr std::size_t slots = 1001; // one more than a second: a start at any
                                               // point of a slot stays counted for 1 s
    void refill(std::uint64_t nowUs);
    void forgetBefore(std::uint64_t slot);

    double rate_;
    double capacity_;
    double tokens_;
    std::uint64_t lastUs_ = 0;
    std::uint32_t ceiling_;
    std::uint32_t inWindow_ = 0;
    std::uint64_t newestSlot_ = 0;
    std::array<std::uint32_t, slots> perSlot_{};
};

} // namespace wsload
