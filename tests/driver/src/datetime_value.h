// Date, time and timestamp strings as Db2 for i reads them when they are assigned to a
// column or converted to a date/time structure: the forms it accepts, whether the value is
// a real one, and the form the stand-in stores.
//
//   date       yyyy-mm-dd (ISO, JIS), mm/dd/yyyy (USA), dd.mm.yyyy (EUR); a month or day
//              may be written with one digit
//   time       hh:mm[:ss] (JIS), hh.mm[.ss] (ISO, EUR), hh:mm AM|PM (USA); an hour may have
//              one digit; a fraction after the seconds is dropped
//   timestamp  yyyy-mm-dd-hh.mm.ss[.f] (Db2's form), yyyy-mm-dd hh:mm:ss[.f] or with "T"
//              (or "." in the time), the time's seconds and fraction optional, up to twelve
//              fraction digits (the first six kept); a date alone is midnight
//
// Years run from 1 to 9999, and 24:00:00 is the only time past 23:59:59.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kdrv {

struct DateTimeFields {
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    int64_t microsecond = 0;
};

enum class DateTimeCheck {
    Ok,
    Syntax,  // no string form of the type (SQL0180)
    Value,   // the right form, but no such date or time (SQL0181)
};

DateTimeCheck read_date(std::string_view text, DateTimeFields& out);
DateTimeCheck read_time(std::string_view text, DateTimeFields& out);
DateTimeCheck read_timestamp(std::string_view text, DateTimeFields& out);

// The forms the stand-in stores: 2024-03-07, 09:05:00, 2024-03-07 09:05:00.001500.
std::string date_string(const DateTimeFields& f);
std::string time_string(const DateTimeFields& f);
std::string timestamp_string(const DateTimeFields& f);

}  // namespace kdrv
