// What unfinished request heads may hold, process-wide. A request reads its head (request
// line to the empty line, up to 1 MiB) into a buffer of its own: the first headAllowance
// bytes it holds are its own, every byte beyond comes from one budget that all connections
// share, so that a crowd of clients trickling long heads costs at most the budget instead of
// a megabyte each. A request the budget cannot serve is refused with 431 and its connection
// ends; ordinary requests, within the allowance, never touch the budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace http {

inline constexpr std::size_t headAllowance = 16 * 1024;

// The default budget: a sixteenth of the machine's memory, at most 256 MiB (measured: 3,000
// clients trickling 1 MB heads then add less than 400 MiB to the server).
std::size_t defaultHeadBudget() noexcept;

class HeadBudget {
public:
    explicit HeadBudget(std::size_t bytes) noexcept : capacity_(bytes), left_(bytes) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    // Takes `bytes` from the budget; false (and nothing taken) when not that much is left.
    // Any thread.
    bool take(std::size_t bytes) noexcept;
    void give(std::size_t bytes) noexcept;
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t left() const noexcept { return left_.load(std::memory_order_relaxed); }

    // Counts one refusal. True when it is time for a log line, at most one a second however
    // many requests are refused; `refused` is then the number since the last line.
    bool noteRefusal(std::uint64_t& refused) noexcept;

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> left_;
    std::atomic<std::uint64_t> refusals_{0};      // since the last log line
    std::atomic<std::int64_t> lastLineMillis_{-1000000};
};

// One request's share of the budget: it grows with the request's head and goes back whole
// when the request's state goes. The owner's loop thread only.
class HeadClaim {
public:
    // No budget: every cover() succeeds (tests that hand a request state in).
    explicit HeadClaim(HeadBudget* budget) noexcept : budget_(budget) {}
    ~HeadClaim()
    {
        if (budget_ != nullptr)
            budget_->give(held_);
    }
    HeadClaim(const HeadClaim&) = delete;
    HeadClaim& operator=(const HeadClaim&) = delete;

    // Makes the claim cover a request that holds `bytes` for its head: what is beyond the
    // allowance, taken in steps of 64 KiB. False when the budget cannot grant it.
    bool cover(std::size_t bytes) noexcept;
    std::size_t held() const noexcept { return held_; }
    HeadBudget* budget() const noexcept { return budget_; }

private:
    HeadBudget* budget_;
    std::size_t held_ = 0;
};

} // namespace http
