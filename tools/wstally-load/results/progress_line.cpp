// "\r" and "erase to end of line" redraw the live line; the width is asked for at each
// redraw, so a resized terminal is followed.
#include "results/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace wsload {

std::size_t terminalColumns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string fitFields(const std::vector<std::string>& fields, std::size_t width)
{
    const std::size_t room = width > 1 ? width - 1 : 0;
    std::string line;
    for (const std::string& field : fields) {
        const std::size_t needed = line.empty() ? field.size() : line.size() + 2 + field.size();
        if (needed > room) {
            if (line.empty())
                line = field.substr(0, room);
            break;
        }
        line += line.empty() ? field : "  " + field;
    }
    return line;
}

void ProgressLine::show(Clock::time_point now, const std::vector<std::string>& fields)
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
