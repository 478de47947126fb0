/*
 * Parses date, time and timestamp text into DateTimeFields and formats the fields back as text.
 * Each read_* function trims spaces at both ends and tries the forms it accepts in a fixed order.
 * It returns Syntax when no form matches the whole text, and Value when a form matches but the
 * date or time is not real. The scanners in the anonymous namespace advance a shared `pos` and
 * fail without consuming digits they reject; the three read_* functions are built from them.
 */
#include "datetime_value.h"

#include <cstdio>

namespace kdrv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Reads `min`..`max` digits at `pos` as a number; false when there are fewer or more.
bool digits(std::string_view s, size_t& pos, size_t min, size_t max, int64_t& out) {
    size_t n = 0;
    out = 0;
    while (pos + n < s.size() && is_digit(s[pos + n]) && n < max + 1) out = out * 10 + (s[pos + n++] - '0');
    if (n < min || n > max) return false;
    pos += n;
    return true;
}

bool take(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in(int64_t year, int64_t month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers pass only months 1 to 12: real_date checks the month before it gets here, so the
    // table index stays in range.
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

bool real_date(int64_t y, int64_t m, int64_t d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in(y, m);
}

bool real_time(int64_t h, int64_t mi, int64_t s, int64_t micro) {
    // Hour 24 is real only as 24:00:00.000000; for other hours the microseconds are not checked,
    // since fraction() never yields more than 999999.
    if (h == 24) return mi == 0 && s == 0 && micro == 0;
    return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60;
}

// The date of an ISO text "yyyy-m[m]-d[d]" at `pos`, shape only.
bool iso_date(std::string_view s, size_t& pos, int64_t& y, int64_t& m, int64_t& d) {
    return digits(s, pos, 4, 4, y) && take(s, pos, '-') && digits(s, pos, 1, 2, m) && take(s, pos, '-') &&
           digits(s, pos, 1, 2, d);
}

// A fraction of a second at `pos` (after its "."): up to `max` digits, the first six kept.
bool fraction(std::string_view s, size_t& pos, size_t max, int64_t& micro) {
    size_t n = 0;
    micro = 0;
    while (pos < s.size() && is_digit(s[pos])) {
        // Every digit is consumed, but only the first six count. Later zero-padding scales the
        // result to microseconds: "0015" becomes 1500 and "5" becomes 500000.
        if (n < 6) micro = micro * 10 + (s[pos] - '0');
        ++n, ++pos;
    }
    if (n > max) return false;
    for (size_t k = n; k < 6; ++k) micro *= 10;
    return true;
}

// A time "h[h]<sep>mm[<sep>ss[.f]]" at `pos`, with ":" or "." as `sep`; shape only.
bool clock(std::string_view s, size_t& pos, size_t fraction_digits, DateTimeFields& f) {
    int64_t h = 0, mi = 0, sec = 0, micro = 0;
    if (!digits(s, pos, 1, 2, h) || pos >= s.size() || (s[pos] != ':' && s[pos] != '.')) return false;
    const char sep = s[pos++];
    if (!digits(s, pos, 2, 2, mi)) return false;
    // The seconds must use the same separator as the minutes, while a fraction always follows a
    // ".". So "9.05.30" parses, but "9.05:30" leaves ":30" unread and the caller rejects it.
    if (take(s, pos, sep)) {
        if (!digits(s, pos, 2, 2, sec)) return false;
        if (take(s, pos, '.') && !fraction(s, pos, fraction_digits, micro)) return false;
    }
    f.hour = static_cast<int>(h);
    f.minute = static_cast<int>(mi);
    f.second = static_cast<int>(sec);
    f.microsecond = micro;
    return true;
}

DateTimeCheck date_fields(int64_t y, int64_t m, int64_t d, DateTimeFields& out) {
    if (!real_date(y, m, d)) return DateTimeCheck::Value;
    out.year = static_cast<int>(y);
    out.month = static_cast<int>(m);
    out.day = static_cast<int>(d);
    return DateTimeCheck::Ok;
}

}  // namespace

DateTimeCheck read_date(std::string_view text, DateTimeFields& out) {
    const std::string_view s = trimmed(text);
    size_t pos = 0;
    int64_t y = 0, m = 0, d = 0;
    // ISO is tried first and must use up the whole text. Otherwise the slash and dot forms get
    // their own attempt with pos reset.
    if (iso_date(s, pos, y, m, d) && pos == s.size()) return date_fields(y, m, d, out);
    // mm/dd/yyyy and dd.mm.yyyy
    for (char sep : {'/', '.'}) {
        int64_t a = 0, b = 0;
        pos = 0;
        if (digits(s, pos, 1, 2, a) && take(s, pos, sep) && digits(s, pos, 1, 2, b) && take(s, pos, sep) &&
            digits(s, pos, 4, 4, y) && pos == s.size())
            return sep == '/' ? date_fields(y, a, b, out) : date_fields(y, b, a, out);
    }
    return DateTimeCheck::Syntax;
}

DateTimeCheck read_time(std::string_view text, DateTimeFields& out) {
    const std::string_view s = trimmed(text);
    size_t pos = 0;
    DateTimeFields f;
    int64_t h = 0, mi = 0;
    // hh:mm AM|PM
    if (digits(s, pos, 1, 2, h) && take(s, pos, ':') && digits(s, pos, 2, 2, mi) && take(s, pos, ' ')) {
        const std::string_view half = trimmed(s.substr(pos));
        const bool am = half == "AM" || half == "am", pm = half == "PM" || half == "pm";
        if (!am && !pm) return DateTimeCheck::Syntax;
        if (h < 1 || h > 12 || mi > 59) return DateTimeCheck::Value;
        // 12 AM becomes hour 0 and 12 PM stays 12: 12 % 12 + 12 is 12, and 1 PM is 1 + 12 = 13.
        f.hour = static_cast<int>(h % 12 + (pm ? 12 : 0));
        f.minute = static_cast<int>(mi);
        out = f;
        return DateTimeCheck::Ok;
    }
    pos = 0;
    if (!clock(s, pos, 12, f) || pos != s.size()) return DateTimeCheck::Syntax;
    // Up to twelve fraction digits are accepted, but the fraction is ignored in the check and then
    // cleared.
    if (!real_time(f.hour, f.minute, f.second, 0)) return DateTimeCheck::Value;
    f.microsecond = 0;  // a time holds whole seconds
    out = f;
    return DateTimeCheck::Ok;
}

DateTimeCheck read_timestamp(std::string_view text, DateTimeFields& out) {
    const std::string_view s = trimmed(text);
    size_t pos = 0;
    int64_t y = 0, m = 0, d = 0;
    if (!iso_date(s, pos, y, m, d)) return DateTimeCheck::Syntax;
    DateTimeFields f;
    // Without a time part, f keeps its default 00:00:00.000000, which is midnight.
    if (pos < s.size()) {
        if (s[pos] != '-' && s[pos] != ' ' && s[pos] != 'T') return DateTimeCheck::Syntax;
        ++pos;
        if (!clock(s, pos, 12, f) || pos != s.size()) return DateTimeCheck::Syntax;
    }
    // date_fields also writes the year, month and day into f. Unlike read_time, the microseconds
    // are checked here, so 24:00:00.5 is a Value error.
    if (date_fields(y, m, d, f) != DateTimeCheck::Ok || !real_time(f.hour, f.minute, f.second, f.microsecond))
        return DateTimeCheck::Value;
    out = f;
    return DateTimeCheck::Ok;
}

std::string date_string(const DateTimeFields& f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f.year, f.month, f.day);
    return buf;
}

std::string time_string(const DateTimeFields& f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", f.hour, f.minute, f.second);
    return buf;
}

std::string timestamp_string(const DateTimeFields& f) {
    char buf[32];
    // timestamp_string always writes six fraction digits, so 1500 microseconds appears as .001500.
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(f.microsecond));
    return date_string(f) + " " + time_string(f) + buf;
}

}  // namespace kdrv
