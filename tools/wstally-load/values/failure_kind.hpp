// Why a connection did not open, in the six kinds the summary counts.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wsload {

enum class FailureKind : std::uint8_t { refused, reset, timeout, badHandshake, tls, other };

inline constexpr std::size_t failureKindCount = 6;
inline constexpr std::array<FailureKind, failureKindCount> allFailureKinds = {
    FailureKind::refused, FailureKind::reset, FailureKind::timeout,
    FailureKind::badHandshake, FailureKind::tls, FailureKind::other};

// "refused", "reset", "timeout", "bad handshake", "tls", "other": for people.
inline std::string_view failureName(FailureKind kind)
{
    constexpr std::string_view names[] = {"refused", "reset", "timeout", "bad handshake", "tls", "other"};
    return names[static_cast<std::size_t>(kind)];
}

// The same with "_" for "bad_handshake": for JSON keys, thresholds and worker reports.
inline std::string_view failureKey(FailureKind kind)
{
    constexpr std::string_view keys[] = {"refused", "reset", "timeout", "bad_handshake", "tls", "other"};
    return keys[static_cast<std::size_t>(kind)];
}

inline FailureKind classifyErrno(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return FailureKind::refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
        return FailureKind::reset;
    case ETIMEDOUT:
        return FailureKind::timeout;
    default:
        return FailureKind::other;
    }
}

} // namespace wsload
