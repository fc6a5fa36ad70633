// getrlimit/setrlimit on RLIMIT_NOFILE.
#include "workers/open_file_limit.hpp"

#include <sys/resource.h>

namespace wsload {

std::uint64_t raiseOpenFileLimit()
{
    rlimit limit{};
    // Fallback when the limit cannot be read.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the old soft
    // limit still holds and is returned.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

std::uint64_t hardOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return limit.rlim_max;
}

} // namespace wsload
