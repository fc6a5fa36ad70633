// The progress line on standard error: redrawn in place about four times a second on a
// terminal, cut to the terminal's width so that it never wraps, else printed as a new line
// every five seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace wsload {

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressLine(bool terminal) : terminal_(terminal) {}
    // Shows the fields (most important first) if it is time to.
    void show(Clock::time_point now, const std::vector<std::string>& fields);
    // Removes the live line, so that what follows starts on a clean line.
    void clear();

private:
    bool terminal_;
    bool drawn_ = false;
    Clock::time_point next_{};
};

// As many of `fields`, from the first, as fit in `width` columns joined by two spaces (one
// column is kept free, as some terminals wrap on the last); a first field too long is cut.
std::string fitFields(const std::vector<std::string>& fields, std::size_t width);

// Columns of the terminal on standard error; 80 when it does not say.
std::size_t terminalColumns();

} // namespace wsload
