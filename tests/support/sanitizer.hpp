// Whether the suite runs under ASan or TSan (tests/sanitizers/run-ctest says so): the server
// is then several times slower, and its resident size says nothing.
#pragma once

#include <chrono>
#include <cstdlib>

namespace testsupport {

inline bool underSanitizer()
{
    static const bool sanitized = std::getenv("WSTALLY_SANITIZER") != nullptr;
    return sanitized;
}

// A deadline stretched for an instrumented server.
inline std::chrono::milliseconds patient(std::chrono::milliseconds timeout)
{
    return underSanitizer() ? 5 * timeout : timeout;
}

} // namespace testsupport
