// A second epoll set per event loop, for descriptors that are idle almost all their life:
// the loop waits on the whole set through one descriptor of its own, so a descriptor in it
// costs no per-descriptor state and no pending operation in Asio, only its entry in the
// kernel's set. Readiness is reported by edges to the descriptor's Watcher, on the loop's
// thread. Nothing here reads or writes the descriptors themselves.
#pragma once

#include <cstdint>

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

private:
    void shutdown() override;
    void waitForEvents();
    void dispatchReady();

    int epoll_ = -1;
    asio::posix::basic_stream_descriptor<Executor> descriptor_; // epoll_, as the loop sees it
};

// The set of `executor`'s loop.
ReadinessSet& readinessSetOf(const Executor& executor);

} // namespace http
