// FUZZ_CHECK: an invariant of a fuzz target. Unlike assert() it stays on in optimised
// builds; a failure prints the condition and aborts, which libFuzzer and the replay
// driver both report as a crash of the input at hand.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzzcheck

#define FUZZ_CHECK(condition)                                          \
    do {                                                               \
        if (!(condition))                                              \
            ::fuzzcheck::fail(#condition, __FILE__, __LINE__);         \
    } while (0)
