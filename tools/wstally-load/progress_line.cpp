// "\r" and "erase to end of line" redraw the live line.
#include "progress_line.hpp"

#include <cstdio>

namespace wsload {

// Throttles a status text on standard error: calls before `next_` do nothing, so a loop may call
// show() on every turn.
void ProgressLine::show(Clock::time_point now, const std::string& text)
{
    if (now < next_)
        return;
    if (terminal_) {
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        next_ = now + std::chrono::milliseconds(250);
        drawn_ = true;
    } else {
        // The first call finds `next_` unset and prints nothing, so the first line comes five
        // seconds later.
        if (next_ != Clock::time_point{})
            std::fprintf(stderr, "wstally-load: %s\n", text.c_str());
        next_ = now + std::chrono::seconds(5);
    }
    std::fflush(stderr);
}

void ProgressLine::clear()
{
    if (terminal_ && drawn_)
        std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

} // namespace wsload
