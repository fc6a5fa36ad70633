// Threads that a test waits for with a deadline: one that hangs (a lost wake-up, a lock never
// released) fails the test instead of hanging the run. A thread still running at the deadline
// is left behind, detached, so whatever it uses must be owned by its function (a shared_ptr)
// and outlive the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace websockettest {

class BoundedThreads {
public:
    BoundedThreads() = default;
    BoundedThreads(const BoundedThreads&) = delete;
    BoundedThreads& operator=(const BoundedThreads&) = delete;
    ~BoundedThreads() { joinBy(std::chrono::steady_clock::now()); }

    template <typename Function>
    void start(Function function)
    {
        threads_.emplace_back([function = std::move(function), finished = finished_]() mutable {
            function();
            std::lock_guard lock(finished->mutex);
            ++finished->count;
            finished->changed.notify_all();
        });
    }

    // True when every thread started so far has ended by `deadline`: they are joined. Otherwise
    // false, and they are all detached.
    bool joinBy(std::chrono::steady_clock::time_point deadline)
    {
        bool allEnded;
        {
            std::unique_lock lock(finished_->mutex);
            allEnded =
                finished_->changed.wait_until(lock, deadline, [&] { return finished_->count == threads_.size(); });
        }
        for (std::thread& thread : threads_) {
            if (allEnded)
                thread.join();
            else
                thread.detach();
        }
        threads_.clear();
        finished_ = std::make_shared<Finished>();
        return allEnded;
    }

private:
    struct Finished {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t count = 0;
    };
    std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
    std::vector<std::thread> threads_;
};

} // namespace websockettest
