// Log records: "YYYY/MM/DD HH:MM:SS message" and exactly one line feed.
#include <gtest/gtest.h>

#include "log/logger.hpp"

namespace logging {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so November 2009 is stored as 109 and 10. The
// remaining fields stay zero, since mktime is not called to fill them in.
std::tm localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    return when;
}

TEST(FormatRecord, StampsTheMessageAndEndsTheLine)
{
    struct Case {
        std::tm when;
        std::string_view message;
        std::string_view record;
    };
    const std::tm evening = localTime(2009, 11, 10, 23, 0, 0);
    // Single-digit month, day, hour, minute and second show the zero padding: 2024/01/02 03:04:05.
    const std::tm early = localTime(2024, 1, 2, 3, 4, 5);
    // A message that already ends in a line feed gets no second one, an inner line feed is kept,
    // and an empty message still leaves the stamp and its space.
    const Case cases[] = {
        {evening, "Server started on 0.0.0.0:8080", "2009/11/10 23:00:00 Server started on 0.0.0.0:8080\n"},
        {early, "Server started on 0.0.0.0:8080", "2024/01/02 03:04:05 Server started on 0.0.0.0:8080\n"},
        {evening, "ends in a line feed\n", "2009/11/10 23:00:00 ends in a line feed\n"},
        {evening, "", "2009/11/10 23:00:00 \n"},
        {evening, "two\nlines", "2009/11/10 23:00:00 two\nlines\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(formatRecord(c.when, c.message), c.record);
    }
}

} // namespace
} // namespace logging
