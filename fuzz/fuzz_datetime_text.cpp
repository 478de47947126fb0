// parse_date_text, parse_time_text, parse_timestamp_text: no crash on any text;
// a date or time is accepted exactly when its fields are numbers within their
// types' range (out-of-range text is refused, never wrapped), and holds those
// numbers; an accepted value printed back reads to the same fields.
// is_calendar_date, is_clock_time: true exactly for the fields of a real date
// (years 1-9999, Gregorian leap years) and time of day (below 24:00:00).
#include <cstdio>
#include <string>

#include "base/calendar.h"
#include "check.h"
#include "oracles.h"

using namespace kestrune_fuzz;

namespace {

std::string date_text(const kestrune::DateFields& d) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year), unsigned{d.month},
                  unsigned{d.day});
    return buf;
}

std::string time_text(const kestrune::TimeFields& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%06u", unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second}, static_cast<unsigned>(t.microsecond));
    return buf;
}

bool same(const kestrune::DateFields& a, const kestrune::DateFields& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}
bool same(const kestrune::TimeFields& a, const kestrune::TimeFields& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.microsecond == b.microsecond;
}

// A field: an optional "+" (and "-" where allowed), digits, at most `max`; its value.
std::optional<long long> field(std::string_view t, bool minus_allowed, std::string_view max,
                               std::string_view min_magnitude = {}) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || (minus_allowed && t.front() == '-'))) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (!all_digits(t)) return std::nullopt;
    if (compare_decimal(t, negative ? min_magnitude : max) > 0) return std::nullopt;
    return negative ? -std::stoll(std::string(t)) : std::stoll(std::string(t));
}

// Three fields separated at the first two `sep`; the last keeps any further ones.
bool three(std::string_view t, char sep, std::string_view (&parts)[3]) {
    const std::size_t a = t.find(sep);
    if (a == std::string_view::npos) return false;
    const std::size_t b = t.find(sep, a + 1);
    if (b == std::string_view::npos) return false;
    parts[0] = t.substr(0, a);
    parts[1] = t.substr(a + 1, b - a - 1);
    parts[2] = t.substr(b + 1);
    return true;
}

// Whether a date is real, counted the long way: day by day from the first of the month.
bool real_date(long long y, long long m, long long d) {
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    const bool leap = y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
    const int thirty[] = {4, 6, 9, 11};
    long long last = 31;
    for (int month : thirty)
        if (m == month) last = 30;
    if (m == 2) last = leap ? 29 : 28;
    return d <= last;
}

void check_date(std::string_view text) {
    const auto d = kestrune::parse_date_text(text);
    std::string_view p[3];
    std::optional<long long> y, m, day;
    if (three(text, '-', p)) {
        y = field(p[0], true, "2147483647", "2147483648");
        m = field(p[1], false, "255");
        day = field(p[2], false, "255");
    }
    const bool expected = y && m && day;
    CHECK(d.has_value() == expected, "date " + shown(text) + (d ? " accepted" : " refused"));
    if (!d) return;
    CHECK(d->year == *y && d->month == *m && d->day == *day,
          "date " + shown(text) + " read as " + date_text(*d));
    CHECK(kestrune::is_calendar_date(*d) == real_date(*y, *m, *day),
          "date " + date_text(*d) + (kestrune::is_calendar_date(*d) ? " taken as real" : " taken as unreal"));
    // A negative year has no text of this form ("-5-01-01" splits at its sign).
    if (d->year >= 0) {
        const auto again = kestrune::parse_date_text(date_text(*d));
        CHECK(again && same(*again, *d), "date " + date_text(*d) + " does not read back");
    }
}

void check_time(std::string_view text) {
    const auto t = kestrune::parse_time_text(text);
    std::string_view clock = text, fraction;
    if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
        clock = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    }
    std::string_view p[3];
    std::optional<long long> h, mi, s, micro = 0;
    if (three(clock, ':', p)) {
        h = field(p[0], false, "255");
        mi = field(p[1], false, "255");
        s = field(p[2], false, "255");
    }
    if (!fraction.empty()) {
        // The first six characters, right-padded with zeros.
        std::string six(fraction.substr(0, 6));
        six.resize(6, '0');
        micro = field(six, false, "999999");
    }
    const bool expected = h && mi && s && micro;
    CHECK(t.has_value() == expected, "time " + shown(text) + (t ? " accepted" : " refused"));
    if (!t) return;
    CHECK(t->hour == *h && t->minute == *mi && t->second == *s && t->microsecond == *micro,
          "time " + shown(text) + " read as " + time_text(*t));
    CHECK(kestrune::is_clock_time(*t) == (*h < 24 && *mi < 60 && *s < 60),
          "time " + time_text(*t) + (kestrune::is_clock_time(*t) ? " taken as real" : " taken as unreal"));
    const auto again = kestrune::parse_time_text(time_text(*t));
    CHECK(again && same(*again, *t), "time " + time_text(*t) + " does not read back");
}

void check_timestamp(std::string_view text) {
    const auto ts = kestrune::parse_timestamp_text(text);
    if (!ts || ts->date.year < 0) return;
    const std::string printed = date_text(ts->date) + " " + time_text(ts->time);
    const auto again = kestrune::parse_timestamp_text(printed);
    CHECK(again && same(again->date, ts->date) && same(again->time, ts->time),
          "timestamp " + shown(text) + " printed as " + printed + " does not read back");
    // Db2's own form reads the same.
    char db2[96];
    std::snprintf(db2, sizeof db2, "%s-%02u.%02u.%02u.%06u", date_text(ts->date).c_str(),
                  unsigned{ts->time.hour}, unsigned{ts->time.minute}, unsigned{ts->time.second},
                  static_cast<unsigned>(ts->time.microsecond));
    if (date_text(ts->date).size() == 10) {
        const auto db2_again = kestrune::parse_timestamp_text(db2);
        CHECK(db2_again && same(db2_again->date, ts->date) && same(db2_again->time, ts->time),
              "timestamp " + shown(text) + " in Db2's form " + db2 + " does not read back");
    }
}

}  // namespace

FUZZ_ENTRY {
    const std::string_view text = INPUT;
    check_date(text);
    check_time(text);
    check_timestamp(text);
    return 0;
}
