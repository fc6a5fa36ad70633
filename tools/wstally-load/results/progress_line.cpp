// "\r" and "erase to end of line" redraw the live line; the width is asked for at each
// redraw, so a resized terminal is followed.
#include "results/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace wsload {

std::size_t terminalColumns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string fitFields(const std::vector<ProgressField>& fields, std::size_t width)
{
    const std::size_t room = width > 1 ? width - 1 : 0;
    int lowest = 0; // the highest rank shown
    for (const ProgressField& field : fields)
        lowest = std::max(lowest, field.rank);
    // Each pass leaves out one more rank, until the line fits or one rank is left.
    for (;; --lowest) {
        std::string line;
        for (const ProgressField& field : fields)
            if (field.rank <= lowest)
                line += (line.empty() ? "" : "  ") + field.text;
        const bool lastRank = std::none_of(fields.begin(), fields.end(), [&](const ProgressField& f) { return f.rank < lowest; });
        if (line.size() <= room || lastRank)
            return line.substr(0, room);
    }
}

void ProgressLine::show(Clock::time_point now, const std::vector<ProgressField>& fields)
{
    if (now < next_)
        return;
    if (terminal_) {
        std::fprintf(stderr, "\r%s\033[K", fitFields(fields, terminalColumns()).c_str());
        next_ = now + std::chrono::milliseconds(250);
        drawn_ = true;
    } else {
        if (next_ != Clock::time_point{})
            std::fprintf(stderr, "wstally-load: %s\n", fitFields(fields, 1000).c_str());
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
