// The budget is one atomic count of bytes left, taken with compare-and-swap; the refusal
// log's once-a-second gate is another.
#include "http/head_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace http {
namespace {

// Larger steps mean fewer visits to the shared counter as a head grows.
constexpr std::size_t claimStep = 64 * 1024;
constexpr std::size_t budgetCeiling = std::size_t(256) << 20;

std::int64_t monotonicMillis() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::size_t defaultHeadBudget() noexcept
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return budgetCeiling;
    // With 2 GiB of memory this gives 128 MiB; from 4 GiB up the ceiling applies.
    return std::min(budgetCeiling, static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) / 16);
}

bool HeadBudget::take(std::size_t bytes) noexcept
{
    std::size_t left = left_.load(std::memory_order_relaxed);
    // Retries only when another thread changed the count meanwhile.
    do {
        // A failed exchange reloads `left`, so this test runs again on the fresh count before each
        // try and the subtraction cannot wrap below zero.
        if (left < bytes)
            return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
}

void HeadBudget::give(std::size_t bytes) noexcept
{
    if (bytes != 0)
        left_.fetch_add(bytes, std::memory_order_relaxed);
}

bool HeadBudget::noteRefusal(std::uint64_t& refused) noexcept
{
    refusals_.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = monotonicMillis();
    std::int64_t last = lastLineMillis_.load(std::memory_order_relaxed);
    // Several threads may find the second elapsed, but only one can replace the same `last`; the
    // others leave their refusals counted for a later line.
    if (now - last < 1000 || !lastLineMillis_.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return false;
    refused = refusals_.exchange(0, std::memory_order_relaxed);
    return true;
}

bool HeadClaim::cover(std::size_t bytes) noexcept
{
    if (budget_ == nullptr)
        return true;
    const std::size_t beyond = bytes > headAllowance ? bytes - headAllowance : 0;
    if (beyond <= held_)
        return true;
    // Rounds the shortfall up to whole steps. A 20 KiB head is 4 KiB beyond the allowance and
    // takes 64 KiB, enough up to 80 KiB; at 100 KiB it needs 20 KiB more and takes another 64. On
    // refusal held_ stays as it was.
    const std::size_t more = (beyond - held_ + claimStep - 1) / claimStep * claimStep;
    if (!budget_->take(more))
        return false;
    held_ += more;
    return true;
}

} // namespace http
