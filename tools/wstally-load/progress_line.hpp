// The progress line on standard error: redrawn in place about four times a second on a
// terminal, else printed as a new line every five seconds.
#pragma once

#include <chrono>
#include <string>

namespace wsload {

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressLine(bool terminal) : terminal_(terminal) {}
    // Shows `text` if it is time to.
    void show(Clock::time_point now, const std::string& text);
    // Removes the live line, so that what follows starts on a clean line.
    void clear();

private:
    bool terminal_;
    bool drawn_ = false;
    Clock::time_point next_{};
};

} // namespace wsload
