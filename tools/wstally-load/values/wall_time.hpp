// Wall-clock times for a run that starts at an agreed moment on several hosts: read from
// RFC 3339 text or Unix seconds, written as RFC 3339 UTC to the millisecond, and the time
// now; all in microseconds since the Unix epoch (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsload {

// "2026-12-18T03:04:05Z", "2026-12-18T04:04:05.25+01:00" (a "t" or "z" in lower case, a
// fraction of any length, an offset of hours and minutes), or Unix seconds "1797563045"
// with an optional fraction; nullopt for anything else (or a time before 1970 or after 9999).
std::optional<std::int64_t> parseWallTime(std::string_view text);

// "2026-12-18T03:04:05.250Z".
std::string wallTimeText(std::int64_t unixMicros);

std::int64_t wallNowMicros();

// Whether the kernel says the clock is synchronised (adjtimex, as NTP daemons set it);
// nullopt when it cannot be asked.
std::optional<bool> clockSynchronised();

} // namespace wsload
