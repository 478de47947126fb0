// The calendar, in one place: the proleptic Gregorian dates as day counts
// since 1970-01-01 and back, instants as microseconds, and the texts of
// dates, times and timestamps both ways (as drivers return them, read into
// fields; as the database expects them, written from numbers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kMicrosPerSecond = 1'000'000;
inline constexpr int64_t kMillisPerDay = kSecondsPerDay * 1'000;
inline constexpr int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;

// Division rounded down, not toward zero: an instant before 1970 belongs to
// the day that began before it. `b` is not zero.
constexpr int64_t floor_div(int64_t a, int64_t b) noexcept {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ---- Day counts ----------------------------------------------------------------------------

// A date of any day count: its year is unbounded (before year 1 and after
// 9999 alike).
struct CivilDate {
    int64_t year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
};

// Days since 1970-01-01 of a date (negative before it). A day past its
// month's end counts on into the next.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept;

// The date of days since 1970-01-01.
CivilDate civil_from_days(int64_t days) noexcept;

// Microseconds since midnight of a clock time.
constexpr int64_t micros_of_day(unsigned hour, unsigned minute, unsigned second,
                                uint32_t microsecond) noexcept {
    return ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + microsecond;
}

// ---- Texts read ----------------------------------------------------------------------------

struct DateFields {
    int32_t year;
    uint8_t month;
    uint8_t day;
};

struct TimeFields {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint32_t microsecond;
};

struct TimestampFields {
    DateFields date;
    TimeFields time;
};

// "YYYY-MM-DD": three "-"-separated numbers; field widths are checked, calendar ranges are not.
std::optional<DateFields> parse_date_text(std::string_view text) noexcept;

// "HH:MM:SS" with an optional ".fraction" (the first six digits, right-padded, are microseconds).
std::optional<TimeFields> parse_time_text(std::string_view text) noexcept;

// A trimmed timestamp text, "2024-03-07 09:05:00.001500" or Db2's
// "2024-03-07-09.05.00.001500". Nothing when the date part is not a date; a
// missing or unreadable time part is midnight.
std::optional<TimestampFields> parse_timestamp_text(std::string_view text) noexcept;

// A date Python's datetime can hold: year 1 to 9999, a month and a day of that month.
bool is_calendar_date(const DateFields& d) noexcept;

// A time of day Python's datetime can hold: 00:00:00 to 23:59:59.999999.
bool is_clock_time(const TimeFields& t) noexcept;

// ---- Texts written -------------------------------------------------------------------------
// Numbers are written as printf's "%0<width>d" does: zero-padded to the
// width, a minus sign counted in it, a wider number whole.

// "YYYY-MM-DD".
std::string format_date_text(int year, int month, int day);
// "HH:MM:SS", and ".ffffff" when the microseconds are not zero.
std::string format_time_text(int hour, int minute, int second, int microsecond);
// The date, a blank, then the time as format_time_text writes it.
std::string format_datetime_text(int year, int month, int day, int hour, int minute, int second,
                                 int microsecond);

// The same forms appended to `out`, of any size.
void append_date_text(std::string& out, int64_t year, int64_t month, int64_t day);
void append_time_text(std::string& out, int64_t hour, int64_t minute, int64_t second, int64_t microsecond);

// The date of days since 1970-01-01, as append_date_text writes it.
void append_days_text(std::string& out, int64_t days);

// A time of day from `units` since midnight, `per_second` of them a second
// (1, 1000, a million or a billion): the fraction as append_time_text writes
// it, but nine digits for nanoseconds that are not whole microseconds.
void append_time_of_day_text(std::string& out, int64_t units, int64_t per_second);

// An instant of `units` since 1970-01-01 00:00 (`per_second` as above): its
// date, a blank, then its time of day, as the two above write them.
void append_instant_text(std::string& out, int64_t units, int64_t per_second);

}  // namespace kestrune
