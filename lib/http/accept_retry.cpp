#include "http/accept_retry.hpp"

#include <cerrno>

namespace http {

bool isTransientAcceptError(const boost::system::error_code& ec)
{
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EAGAIN:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM: // a firewall rule refused this one connection
        return true;
    default:
        return false;
    }
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous)
{
    using std::chrono::milliseconds;
    if (previous == milliseconds::zero())
        return milliseconds(5);
    return std::min(previous * 2, milliseconds(1000));
}

std::string formatDelay(std::chrono::milliseconds delay)
{
    if (delay.count() % 1000 == 0)
        return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

} // namespace http
