// Calendar arithmetic by days_from_civil (Howard Hinnant's algorithm): no time zone
// database and no locale, so the same text means the same moment on every host.
#include "values/wall_time.hpp"

#include <sys/timex.h>

#include <chrono>
#include <cstdio>

namespace wsload {
namespace {

// Days from 1970-01-01 to the given date. Years are counted from March, which puts the leap day at
// the end of a year. For 1970-01-01 the year becomes 1969: era 4, year 369 of it, day 306 of that
// year, so 4 * 146097 + 135080 - 719468 = 0.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // (153 * m + 2) / 5 is the number of days before month m, with March as 0: 31 for April, 61
    // for May.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// `month` must be 1 to 12, as it indexes the table; parseWallTime() checks it before calling.
unsigned daysInMonth(std::int64_t year, unsigned month)
{
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Exactly `count` digits at `at`, advancing it.
std::optional<unsigned> digits(std::string_view text, std::size_t& at, std::size_t count)
{
    if (text.size() < at + count)
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Moved only on success, so a failed read leaves `at` where it was.
    at += count;
    return value;
}

// Takes one character if it is any of those in `one`, which is a set of choices and not a word to
// match.
bool expect(std::string_view text, std::size_t& at, std::string_view one)
{
    if (at >= text.size() || one.find(text[at]) == std::string_view::npos)
        return false;
    ++at;
    return true;
}

// ".25" after the seconds, as microseconds (digits past the sixth are dropped).
std::int64_t fractionMicros(std::string_view text, std::size_t& at, bool& ok)
{
    // With no point, `ok` is left as the caller set it, so callers start it at true.
    if (at >= text.size() || text[at] != '.')
        return 0;
    ++at;
    std::int64_t micros = 0, scale = 100'000;
    const std::size_t first = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // ".25" gives 200,000 + 50,000. After six digits `scale` is 0, so further ones are read
        // but add nothing.
        micros += (text[at] - '0') * scale;
        scale /= 10;
    }
    // A point with no digit after it is an error.
    ok = at > first;
    return micros;
}

std::optional<std::int64_t> parseUnixSeconds(std::string_view text)
{
    std::size_t at = 0;
    std::int64_t seconds = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Twelve digits at most also keep the product with 1'000'000 below within 64 bits.
        if (at >= 12)
            return std::nullopt; // past the year 9999
        seconds = seconds * 10 + (text[at] - '0');
    }
    if (at == 0)
        return std::nullopt;
    bool ok = true;
    const std::int64_t micros = fractionMicros(text, at, ok);
    if (!ok || at != text.size())
        return std::nullopt;
    return seconds * 1'000'000 + micros;
}

} // namespace

std::optional<std::int64_t> parseWallTime(std::string_view text)
{
    // A date has hyphens and Unix seconds have none, so one hyphen anywhere picks the date form.
    if (text.find('-') == std::string_view::npos)
        return parseUnixSeconds(text);
    std::size_t at = 0;
    const auto year = digits(text, at, 4);
    if (!year || *year < 1970 || !expect(text, at, "-"))
        return std::nullopt;
    const auto month = digits(text, at, 2);
    if (!month || *month < 1 || *month > 12 || !expect(text, at, "-"))
        return std::nullopt;
    const auto day = digits(text, at, 2);
    if (!day || *day < 1 || *day > daysInMonth(*year, *month) || !expect(text, at, "Tt "))
        return std::nullopt;
    const auto hour = digits(text, at, 2);
    // Each part is read only if the one before it was there, so a present `second` proves that
    // `hour` and `minute` can be dereferenced.
    const auto minute = hour && expect(text, at, ":") ? digits(text, at, 2) : std::nullopt;
    const auto second = minute && expect(text, at, ":") ? digits(text, at, 2) : std::nullopt;
    // Second 60 admits a leap second; 23:59:60 comes out as the next day's 00:00:00.
    if (!second || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    bool ok = true;
    const std::int64_t micros = fractionMicros(text, at, ok);
    // The zone is required: text that ends after the seconds names no definite moment.
    if (!ok || at >= text.size())
        return std::nullopt;
    std::int64_t offsetMinutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else {
        // The sign has to be read before expect() moves past it.
        const int sign = text[at] == '-' ? -1 : 1;
        if (!expect(text, at, "+-"))
            return std::nullopt;
        const auto offsetHours = digits(text, at, 2);
        const auto offsetMins = offsetHours && expect(text, at, ":") ? digits(text, at, 2) : std::nullopt;
        if (!offsetMins || *offsetHours > 23 || *offsetMins > 59)
            return std::nullopt;
        offsetMinutes = sign * static_cast<std::int64_t>(*offsetHours * 60 + *offsetMins);
    }
    if (at != text.size())
        return std::nullopt;
    // Local time is ahead of UTC by the offset, so it is subtracted: 04:04:05+01:00 is 03:04:05Z.
    const std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second -
                                 offsetMinutes * 60;
    // An offset can take an accepted date before the epoch: 1970-01-01T00:00:00+01:00 is -3600.
    if (seconds < 0)
        return std::nullopt;
    return seconds * 1'000'000 + micros;
}

// Expects a time from 1970 on, because the divisions and remainders here round toward zero.
// Microseconds are cut to milliseconds, not rounded, so .999999 shows as .999 and never carries
// into the seconds.
std::string wallTimeText(std::int64_t unixMicros)
{
    const std::int64_t seconds = unixMicros / 1'000'000;
    const auto millis = static_cast<int>(unixMicros % 1'000'000 / 1000);
    // civil_from_days, the inverse of daysFromCivil.
    const std::int64_t days = seconds / 86'400 + 719468;
    const std::int64_t era = days / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // The divisions take out the leap days, leaving years of 365 days. The last day of an era,
    // 146096, gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months from March as 0: day 31 gives 157 / 153 = 1, April, and the next line makes it the
    // 1st.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so they get it back here.
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    const std::int64_t ofDay = seconds % 86'400;
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03dZ", static_cast<long long>(year), month, day,
                  static_cast<long long>(ofDay / 3600), static_cast<long long>(ofDay / 60 % 60),
                  static_cast<long long>(ofDay % 60), millis);
    return text;
}

std::optional<bool> clockSynchronised()
{
    timex state{}; // modes 0: only reads
    const int clock = ::adjtimex(&state);
    if (clock < 0)
        return std::nullopt;
    // The return value carries the clock's state; pending leap seconds still count as
    // synchronised, only TIME_ERROR or the unsynchronised flag do not.
    return clock != TIME_ERROR && (state.status & STA_UNSYNC) == 0;
}

std::int64_t wallNowMicros()
{
    using namespace std::chrono;
    // The system clock can jump when the host's time is set, so differences between two readings
    // are not reliable durations.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace wsload
