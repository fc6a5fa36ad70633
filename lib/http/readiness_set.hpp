// A second epoll set per event loop, for descriptors that are idle almost all their life:
// the loop waits on the whole set through one descriptor of its own, so a descriptor in it
// costs no per-descriptor state and no pending operation in Asio, only its entry in the
// kernel's set. Readiness is reported by edges to the descriptor's Watcher, on the loop's
// thread. Nothing here reads or writes the descriptors themselves.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "http/types.hpp"

namespace http {

class ReadinessSet : public asio::execution_context::service {
public:
    // Told of the readiness events (EPOLLIN, EPOLLRDHUP, EPOLLHUP, EPOLLERR) of one
    // descriptor in the set. It may close its descriptor, and destroy itself, in the call.
    class Watcher {
    public:
        virtual void onReady(std::uint32_t events) noexcept = 0;

    protected:
        ~Watcher() = default;
    };

    using key_type = ReadinessSet;
    static asio::execution_context::id id;

    // The set of the loop `context`, made on first use (asio::use_service).
    explicit ReadinessSet(asio::execution_context& context);
    ~ReadinessSet() override;

    // Adds `fd` (non-blocking) to the set, edge-triggered for input and its end. The loop's
    // thread only. Closing the descriptor takes it out of the set again.
    boost::system::error_code add(int fd, Watcher& watcher);

    Executor executor() { return descriptor_.get_executor(); }

    // Fault tests only; the server leaves it null. Called each time the wait for the set's
    // events is about to be armed: an exception from it stands for the wait failing to arm.
    // Set it before any loop runs.
    static inline void (*waitFaultForTests)() = nullptr;

private:
    void shutdown() override;
    // Arms the wait for the set's next events. When arming fails (no memory for the operation),
    // the failure is logged and the wait armed again after a short pause on the loop's thread,
    // a bounded number of times; past that the process ends with a log line, rather than leave
    // every upgraded connection on this loop unread without a word.
    void waitForEvents() noexcept;
    void onEvents(boost::system::error_code ec) noexcept;
    // Logs a failed wait and pauses before the next attempt; ends the process past the bound.
    void noteFailedWait(std::string_view what) noexcept;
    void dispatchReady() noexcept;

    int epoll_ = -1;
    int failedWaits_ = 0; // in a row, since a wait last completed
    asio::posix::basic_stream_descriptor<Executor> descriptor_; // epoll_, as the loop sees it
};

// The set of `executor`'s loop.
ReadinessSet& readinessSetOf(const Executor& executor);

} // namespace http
