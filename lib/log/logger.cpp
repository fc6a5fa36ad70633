/*
 * Turns a message into one stamped record and pushes it to standard error. The record is complete
 * before the lock is taken, so threads wait for each other only during output.
 */
#include "log/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace logging {
namespace {

std::mutex writeMutex;

void writeAll(std::string_view record)
{
    // Held for the whole loop, so a record that needs several partial writes still comes out in
    // one piece.
    std::lock_guard lock(writeMutex);
    while (!record.empty()) {
        ssize_t written = ::write(STDERR_FILENO, record.data(), record.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report it
        }
        record.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::tm localNow()
{
    std::time_t now = std::time(nullptr);
    std::tm when{};
    localtime_r(&now, &when);
    return when;
}

} // namespace

std::string formatRecord(const std::tm& when, std::string_view message)
{
    char stamp[32];
    // std::tm counts years from 1900 and months from 0, so 125 and 0 print as "2025/01".
    int length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                               when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                               when.tm_hour, when.tm_min, when.tm_sec);
    std::string record;
    record.reserve(static_cast<std::size_t>(length) + message.size() + 1);
    record.append(stamp, static_cast<std::size_t>(length));
    record.append(message);
    if (message.empty() || message.back() != '\n')
        record.push_back('\n');
    return record;
}

void write(std::string_view message)
{
    writeAll(formatRecord(localNow(), message));
}

void fatal(std::string_view message)
{
    write(message);
    // Skips atexit handlers and static destructors, so no global is torn down under threads that
    // are still running.
    std::_Exit(1);
}

} // namespace logging
