#include "http/readiness_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace http {

asio::execution_context::id ReadinessSet::id;

ReadinessSet::ReadinessSet(asio::execution_context& context)
    : asio::execution_context::service(context),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      descriptor_(static_cast<asio::io_context&>(context).get_executor())
{
    if (epoll_ < 0)
        return; // add() reports it, for each descriptor
    boost::system::error_code ec;
    descriptor_.assign(epoll_, ec);
    if (ec) {
        ::close(epoll_);
        epoll_ = -1;
        return;
    }
    waitForEvents();
}

ReadinessSet::~ReadinessSet() = default;

void ReadinessSet::shutdown()
{
    boost::system::error_code ignored;
    descriptor_.close(ignored); // closes epoll_ too
    epoll_ = -1;
}

boost::system::error_code ReadinessSet::add(int fd, Watcher& watcher)
{
    if (epoll_ < 0)
        return make_error_code(boost::system::errc::bad_file_descriptor);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &watcher;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

void ReadinessSet::waitForEvents()
{
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
        if (ec)
            return; // the loop is shutting down
        dispatchReady();
        waitForEvents();
    });
}

// The loop's reactor watches this set by edges too: take every ready entry before waiting
// again, or the next edge may never come.
void ReadinessSet::dispatchReady()
{
    std::array<epoll_event, 256> ready;
    for (;;) {
        const int count = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 0);
        if (count < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < count; ++i)
            static_cast<Watcher*>(ready[i].data.ptr)->onReady(ready[i].events);
        if (count < static_cast<int>(ready.size()))
            return;
    }
}

ReadinessSet& readinessSetOf(const Executor& executor)
{
    return asio::use_service<ReadinessSet>(executor.context());
}

} // namespace http
