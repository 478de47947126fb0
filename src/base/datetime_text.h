// Date, time and timestamp texts as drivers return them, read back into fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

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

}  // namespace kestrune
