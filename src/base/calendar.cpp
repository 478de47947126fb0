/*
 * Reads date, time and timestamp texts into their fields, converts between civil dates and day
 * counts from 1970-01-01, and writes dates and times back as fixed-width texts. The parsers check
 * only the form and each field's byte range; is_calendar_date and is_clock_time are the separate
 * range checks. On the writing side, append_instant_text splits a count of units into whole days
 * and a time of day. civil_from_days turns the days into a date. The format_ functions wrap the
 * append_ ones in a fresh string.
 */
#include "base/calendar.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/number_text.h"

namespace kestrune {
namespace {

// Unsigned decimal with an optional "+", at most `max`.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, uint64_t max) noexcept {
    const std::optional<uint64_t> v = parse_uint64_text(s);
    // A value above max is nullopt, so the narrowing cast below never wraps: month 300 with max
    // 255 is refused, not read as 44.
    if (!v || *v > max) return std::nullopt;
    return static_cast<T>(*v);
}

std::optional<int32_t> parse_year(std::string_view s) noexcept {
    auto v = parse_int64_text(s);
    // The year is signed and limited only to int32's range, so "-44" and "12345" both pass here;
    // is_calendar_date narrows it to 1..9999.
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(*v);
}

// Cuts at the first `sep` into what comes before and after it; false (and
// nothing set) when there is none.
bool cut_at(std::string_view s, char sep, std::string_view& head, std::string_view& tail) noexcept {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) return false;
    head = s.substr(0, at);
    tail = s.substr(at + 1);
    return true;
}

// Splits at `sep` into at most three parts, the last keeping any further separators.
bool split3(std::string_view s, char sep, std::string_view (&parts)[3]) noexcept {
    // Both separators must be there: "2024-03" fails, and "2024-03-07-09.05" gives "2024", "03"
    // and "07-09.05".
    const std::size_t a = s.find(sep);
    if (a == std::string_view::npos) return false;
    const std::size_t b = s.find(sep, a + 1);
    if (b == std::string_view::npos) return false;
    parts[0] = s.substr(0, a);
    parts[1] = s.substr(a + 1, b - a - 1);
    parts[2] = s.substr(b + 1);
    return true;
}

// Byte offset of the character numbered `n` (0-based), or npos when the text is shorter.
std::size_t char_offset(std::string_view s, std::size_t n) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so n counts
        // characters, not bytes.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (count == n) return i;
        ++count;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<DateFields> parse_date_text(std::string_view text) noexcept {
    std::string_view parts[3];
    if (!split3(text, '-', parts)) return std::nullopt;
    auto year = parse_year(parts[0]);
    // 255 only keeps each field within its byte; month 13 or day 32 still pass here and are caught
    // by is_calendar_date.
    auto month = parse_unsigned<uint8_t>(parts[1], 255);
    auto day = parse_unsigned<uint8_t>(parts[2], 255);
    if (!year || !month || !day) return std::nullopt;
    return DateFields{*year, *month, *day};
}

std::optional<TimeFields> parse_time_text(std::string_view text) noexcept {
    std::string_view clock = text;
    std::string_view fraction;
    // Without a '.', cut_at sets nothing, so clock stays the whole text and the fraction stays
    // empty; its result is not needed.
    cut_at(text, '.', clock, fraction);
    std::string_view parts[3];
    if (!split3(clock, ':', parts)) return std::nullopt;
    auto hour = parse_unsigned<uint8_t>(parts[0], 255);
    auto minute = parse_unsigned<uint8_t>(parts[1], 255);
    auto second = parse_unsigned<uint8_t>(parts[2], 255);
    if (!hour || !minute || !second) return std::nullopt;
    uint32_t micro = 0;
    if (!fraction.empty()) {
        // Right-padded to six places and cut there: "5" is 500000, "123456789" is 123456.
        char six[6] = {'0', '0', '0', '0', '0', '0'};
        for (std::size_t i = 0; i < 6 && i < fraction.size(); ++i) six[i] = fraction[i];
        auto v = parse_unsigned<uint32_t>(std::string_view(six, 6), std::numeric_limits<uint32_t>::max());
        if (!v) return std::nullopt;
        micro = *v;
    }
    // No range is checked here: hour 25 or second 99 pass.
    return TimeFields{*hour, *minute, *second, micro};
}

std::optional<TimestampFields> parse_timestamp_text(std::string_view text) noexcept {
    std::string_view date_part = text;
    std::string_view time_part;
    // "2024-03-07 09:05:00.001500", or else Db2's form "2024-03-07-09.05.00.001500":
    // ten characters of date, one separator, the time.
    if (!cut_at(text, ' ', date_part, time_part)) {
        // With no space, the date is the first ten characters and the time is whatever follows the
        // eleventh, so "2024-03-07-09.05.00" splits at its third '-'; a text of ten or eleven
        // characters is all date.
        if (const std::size_t eleventh = char_offset(text, 10); eleventh != std::string_view::npos) {
            date_part = text.substr(0, eleventh);
            const std::size_t after = char_offset(text, 11);
            time_part = after == std::string_view::npos ? std::string_view{} : text.substr(after);
        }
    }
    auto date = parse_date_text(date_part);
    if (!date) return std::nullopt;

    TimeFields time{0, 0, 0, 0};
    // A time part that does not parse leaves the time at midnight rather than failing the
    // timestamp: "2024-03-07 noon" gives 2024-03-07 00:00:00.
    if (!time_part.empty()) {
        // "09.05.00" and "09:05:00" are the same clock; a later "." starts the fraction.
        std::string clock(time_part);
        // Only the first two '.' or ':' become ':', so "09.05.00.001500" becomes "09:05:00.001500"
        // and its third '.' still starts the fraction.
        int replaced = 0;
        for (char& c : clock) {
            if (replaced == 2) break;
            if (c == '.' || c == ':') {
                c = ':';
                ++replaced;
            }
        }
        if (auto t = parse_time_text(clock)) time = *t;
    }
    return TimestampFields{*date, time};
}

bool is_calendar_date(const DateFields& d) noexcept {
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
    static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap years: 2000-02-29 passes, 1900-02-29 does not.
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    return d.day <= kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
}

bool is_clock_time(const TimeFields& t) noexcept {
    return t.hour < 24 && t.minute < 60 && t.second < 60 && t.microsecond < 1000000;
}

// ---- Day counts ----------------------------------------------------------------------------
// Howard Hinnant's days_from_civil and civil_from_days: 400-year eras of
// 146097 days, each year counted from March so that a leap day ends it.

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept {
    // Worked: 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
    // 135080 - 719468 = 0, so day 0 is 1970-01-01.
    const int64_t y = year - (month <= 2);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t days) noexcept {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // Counting months from March puts January and February at the end of the year before, so 1 is
    // added back to the year for them.
    return CivilDate{static_cast<int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

// ---- Texts written -------------------------------------------------------------------------

namespace {

// printf's "%0<width>d", written by hand: bulk rows and Arrow columns format
// every date and time they carry.
void append_padded(std::string& out, int64_t value, int width) {
    // The magnitude as unsigned, so the lowest int64 has one too.
    uint64_t v = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    // The sign counts toward the width: -5 at width 4 is "-005".
    if (value < 0) {
        out += '-';
        --width;
    }
    int digits = 1;
    for (uint64_t rest = v / 10; rest != 0; rest /= 10) ++digits;
    // Zeros first, then the digits written over them from the end.
    std::size_t pos = out.size() + static_cast<std::size_t>(std::max(digits, width));
    // resize fills the new places with '0' and the loop writes over them from the right, so 7 at
    // width 2 is "07" and 123 at width 2 stays "123".
    out.resize(pos, '0');
    do {
        out[--pos] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
}

}  // namespace

void append_date_text(std::string& out, int64_t year, int64_t month, int64_t day) {
    append_padded(out, year, 4);
    out += '-';
    append_padded(out, month, 2);
    out += '-';
    append_padded(out, day, 2);
}

void append_time_text(std::string& out, int64_t hour, int64_t minute, int64_t second, int64_t microsecond) {
    append_padded(out, hour, 2);
    out += ':';
    append_padded(out, minute, 2);
    out += ':';
    append_padded(out, second, 2);
    // A zero fraction is left off, so 09:05:00 gets no ".000000".
    if (microsecond != 0) {
        out += '.';
        append_padded(out, microsecond, 6);
    }
}

void append_days_text(std::string& out, int64_t days) {
    const CivilDate date = civil_from_days(days);
    append_date_text(out, date.year, date.month, date.day);
}

void append_time_of_day_text(std::string& out, int64_t units, int64_t per_second) {
    const int64_t seconds = units / per_second;
    const int64_t fraction = units % per_second;
    // Nanoseconds with a part below one microsecond keep all nine digits, as in
    // "12:00:00.000000500"; any other fraction is turned into microseconds below.
    if (per_second == 1'000'000'000 && fraction % 1000 != 0) {
        // Hours are seconds / 3600 with no wrap at 24, so callers pass units within one day.
        append_time_text(out, seconds / 3600, seconds / 60 % 60, seconds % 60, 0);
        out += '.';
        append_padded(out, fraction, 9);
        return;
    }
    // For per_second up to a million the fraction is multiplied by a million / per_second (789
    // milliseconds become 789000); for nanoseconds it is divided by 1000.
    append_time_text(out, seconds / 3600, seconds / 60 % 60, seconds % 60,
                     fraction * (kMicrosPerSecond / std::min(per_second, kMicrosPerSecond)) /
                         std::max<int64_t>(per_second / kMicrosPerSecond, 1));
}

void append_instant_text(std::string& out, int64_t units, int64_t per_second) {
    const int64_t per_day = per_second * kSecondsPerDay;
    // days is floor_div of the units by one day's worth of units, and units - days * per_day is
    // what is left of that day, passed on as the time of day.
    const int64_t days = floor_div(units, per_day);
    append_days_text(out, days);
    out += ' ';
    append_time_of_day_text(out, units - days * per_day, per_second);
}

std::string format_date_text(int year, int month, int day) {
    std::string text;
    append_date_text(text, year, month, day);
    return text;
}

std::string format_time_text(int hour, int minute, int second, int microsecond) {
    std::string text;
    append_time_text(text, hour, minute, second, microsecond);
    return text;
}

std::string format_datetime_text(int year, int month, int day, int hour, int minute, int second,
                                 int microsecond) {
    std::string text;
    // "YYYY-MM-DD HH:MM:SS.ffffff" is 26 characters, the longest text for a four-digit year.
    text.reserve(26);
    append_date_text(text, year, month, day);
    text += ' ';
    append_time_text(text, hour, minute, second, microsecond);
    return text;
}

}  // namespace kestrune
