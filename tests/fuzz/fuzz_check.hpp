// Shared by the fuzz targets: FUZZ_CHECK, an invariant that unlike assert() stays on in
// optimised builds (a failure prints the condition and aborts, which libFuzzer and the
// replay driver both report as a crash of the input at hand), trimBlanks and splitLines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

// `text` without the spaces and tabs at either end, as the targets' own reference for the
// header trimming under test.
inline std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A fuzz input taken as lines: the text between newlines, the last one possibly empty.
inline std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t newline = text.find('\n');
        lines.push_back(text.substr(0, newline));
        if (newline == std::string_view::npos)
            return lines;
        text.remove_prefix(newline + 1);
    }
}

} // namespace fuzzcheck

#define FUZZ_CHECK(condition)                                          \
    do {                                                               \
        if (!(condition))                                              \
            ::fuzzcheck::fail(#condition, __FILE__, __LINE__);         \
    } while (0)
