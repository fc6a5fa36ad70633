// The progress line on standard error: redrawn in place about four times a second on a
// terminal, cut to the terminal's width so that it never wraps, else printed as a new line
// every five seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace wsload {

// One field of the line and how much it matters: where the line is too long, the fields of
// the highest rank go first, the others keeping their places.
struct ProgressField {
    std::string text;
    int rank = 0; // 0: the most important
};

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressLine(bool terminal) : terminal_(terminal) {}
    // Shows the fields if it is time to.
    void show(Clock::time_point now, const std::vector<ProgressField>& fields);
    // Removes the live line, so that what follows starts on a clean line.
    void clear();

private:
    bool terminal_;
    bool drawn_ = false;
    Clock::time_point next_{};
};

// `fields` in their order joined by two spaces, less those of the highest ranks until the
// rest fit in `width` columns (one column is kept free, as some terminals wrap on the last);
// a single field too long is cut.
std::string fitFields(const std::vector<ProgressField>& fields, std::size_t width);

// Columns of the terminal on standard error; 80 when it does not say.
std::size_t terminalColumns();

} // namespace wsload
