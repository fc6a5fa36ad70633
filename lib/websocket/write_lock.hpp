// The lock that keeps a connection's frames from interleaving. It is held only around one
// non-blocking send, never across a wait for the network, so it is rarely contended and
// never for long. Four bytes, where std::mutex takes forty in every held connection: a
// futex-style lock on std::atomic's wait and notify (0 free, 1 held, 2 held with waiters).
#pragma once

#include <atomic>
#include <cstdint>

namespace websocket {

class WriteLock {
public:
    WriteLock() = default;
    // A fresh, unlocked lock: only an unlocked one is ever moved (with its connection).
    WriteLock(WriteLock&&) noexcept {}
    WriteLock& operator=(WriteLock&&) = delete;

    void lock() noexcept
    {
        std::uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            lockContended();
    }

    void unlock() noexcept
    {
        if (state_.exchange(0, std::memory_order_release) == 2)
            state_.notify_one();
    }

private:
    void lockContended() noexcept
    {
        while (state_.exchange(2, std::memory_order_acquire) != 0)
            state_.wait(2, std::memory_order_relaxed);
    }

    std::atomic<std::uint32_t> state_{0};
};

} // namespace websocket
