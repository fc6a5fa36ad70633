#include "http/readiness_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "log/logger.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;

// The pause before each next attempt to wait for events, after one failed: time for memory
// to come free, short enough that the loop's other work hardly notices. One failure more
// than there are pauses ends the process.
constexpr std::chrono::milliseconds retryPauses[] = {0ms, 1ms, 10ms, 100ms};
constexpr int maxFailedWaits = static_cast<int>(std::size(retryPauses)) + 1;

} // namespace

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

void ReadinessSet::waitForEvents() noexcept
{
    const int failedBefore = failedWaits_;
    for (;;) {
        try {
            if (waitFaultForTests != nullptr)
                waitFaultForTests();
            descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this](boost::system::error_code ec) { onEvents(ec); });
            break;
        } catch (const std::exception& error) {
            noteFailedWait(error.what());
        } catch (...) {
            noteFailedWait("unknown exception");
        }
    }
    if (failedWaits_ > failedBefore) {
        try {
            logging::line("readiness set: waiting for events again; attempts that failed: ", failedWaits_);
        } catch (...) { // no memory for the line; the wait is armed all the same
        }
    }
}

void ReadinessSet::onEvents(boost::system::error_code ec) noexcept
{
    if (ec == asio::error::operation_aborted)
        return; // the loop is shutting down
    if (ec) {
        std::string what = "a wait that ended with an error";
        try {
            what = ec.message();
        } catch (...) { // no memory for the text
        }
        noteFailedWait(what);
    } else {
        failedWaits_ = 0;
        dispatchReady();
    }
    waitForEvents();
}

void ReadinessSet::noteFailedWait(std::string_view what) noexcept
{
    ++failedWaits_;
    try {
        if (failedWaits_ >= maxFailedWaits) {
            logging::fatal("readiness set: cannot wait for events after " + std::to_string(failedWaits_) +
                           " attempts: " + std::string(what) +
                           "; the upgraded connections on this event loop would no longer be read");
        }
        logging::line("readiness set: cannot wait for events: ", what, "; trying again, attempt ", failedWaits_ + 1,
                      " of ", maxFailedWaits);
    } catch (...) { // no memory for the text
        if (failedWaits_ >= maxFailedWaits)
            logging::fatal("readiness set: cannot wait for events");
    }
    std::this_thread::sleep_for(retryPauses[failedWaits_ - 1]);
}

// The loop's reactor watches this set by edges too: take every ready entry before waiting
// again, or the next edge may never come.
void ReadinessSet::dispatchReady() noexcept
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
