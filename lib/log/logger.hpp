// The process log: one record per line on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, no prefix or level. Each record goes out in one write(2) under one lock,
// so concurrent records never interleave. No buffering, no rotation, no levels.
#pragma once

#include <concepts>
#include <ctime>
#include <string>
#include <string_view>

namespace logging {

// The record for `message` at local time `when`: date, time, message, and a line feed
// unless the message already ends with one.
std::string formatRecord(const std::tm& when, std::string_view message);

// Writes one record stamped with the current local time. Any thread may call it.
void write(std::string_view message);

// Writes the record, then ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

namespace detail {
inline void append(std::string& out, std::string_view text) { out += text; }
inline void append(std::string& out, const char* text) { out += text; }
inline void append(std::string& out, const std::string& text) { out += text; }
template <std::integral Int>
void append(std::string& out, Int value) { out += std::to_string(value); }
} // namespace detail

// Concatenates the parts (texts and integers) into one record.
template <typename... Parts>
void line(const Parts&... parts)
{
    std::string message;
    (detail::append(message, parts), ...);
    write(message);
}

} // namespace logging
