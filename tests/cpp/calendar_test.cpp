// The calendar against the standard library's: every day from 0001-01-01 to
// 9999-12-31 both ways and as text, instants before and after 1970 in each
// unit Arrow counts, and the printf rule the texts are written by.
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace kestrune {
namespace {

using namespace std::chrono;

// Days since 1970-01-01 as the standard library counts them, so the epoch is 0 and earlier dates
// are negative; every expected value in these tests comes from here or from chrono directly.
int64_t days_of(year_month_day ymd) { return sys_days{ymd}.time_since_epoch().count(); }

// The reference text for a date: the year padded to at least four digits, the month and day to
// two, the same printf rule the library's texts are checked against below; only the n characters
// snprintf reports are kept.
std::string printed_date(year_month_day ymd) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return std::string(buf, static_cast<std::size_t>(n));
}

// Each day number in the range must match chrono, convert back to the same number, and print as
// printed_date does. FAIL() returns from the test at the first mismatch, so one bad formula
// reports once instead of millions of times.
TEST(Calendar, EveryDayOfYearsOneToNineThousandNineHundredNinetyNine) {
    const int64_t first = days_of(year{1} / January / 1);
    const int64_t last = days_of(year{9999} / December / 31);
    int64_t checked = 0;
    for (int64_t n = first; n <= last; ++n) {
        const year_month_day want{sys_days{days{n}}};
        const CivilDate got = civil_from_days(n);
        if (got.year != static_cast<int>(want.year()) || got.month != static_cast<unsigned>(want.month()) ||
            got.day != static_cast<unsigned>(want.day())) {
            FAIL() << "civil_from_days(" << n << ") is not " << printed_date(want);
        }
        if (days_from_civil(got.year, got.month, got.day) != n) FAIL() << "round trip of day " << n;
        std::string text;
        append_days_text(text, n);
        if (text != printed_date(want)) FAIL() << text << " is not " << printed_date(want);
        ++checked;
    }
    // The count proves no day was skipped or repeated: 9999 × 365 days plus 2,424 leap days (2,499
    // multiples of 4, less 99 of 100, plus 24 of 400) is 3,652,059.
    EXPECT_EQ(checked, 3'652'059);
}

// Covers leap-day edges both ways: years 0 and 2000 are leap years while 2100 is not, so its March
// 1 follows February 28; -32767 and 32767 are the ends of chrono's year range.
TEST(Calendar, DaysOutsideTheDatabaseRangeStillRoundTrip) {
    // Arrow counts days in 32 bits and instants in 64: any of them has a date.
    const year_month_day cases[] = {
        year{0} / February / 29,    year{-1} / December / 31,  year{-400} / March / 1,
        year{-32767} / January / 1, year{10000} / January / 1, year{32767} / December / 31,
        year{1969} / December / 31, year{1970} / January / 1,  year{2000} / February / 29,
        year{2100} / March / 1,
    };
    for (const year_month_day& ymd : cases) {
        // The year alone tags each failure, since every case here has a different year.
        SCOPED_TRACE(static_cast<int>(ymd.year()));
        const int64_t n = days_of(ymd);
        EXPECT_EQ(days_from_civil(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day())),
                  n);
        const CivilDate got = civil_from_days(n);
        EXPECT_EQ(got.year, static_cast<int>(ymd.year()));
        EXPECT_EQ(got.month, static_cast<unsigned>(ymd.month()));
        EXPECT_EQ(got.day, static_cast<unsigned>(ymd.day()));
    }
}

// The day runs to 31 in every month, so April 31 and February 29 of common years are asked too;
// chrono's ok() decides which combinations exist.
TEST(Calendar, CalendarDateAgreesWithTheStandardLibrary) {
    for (int y = 1; y <= 9999; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned d = 1; d <= 31; ++d) {
                const DateFields fields{y, static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
                const bool want = year_month_day{year{y}, month{m}, day{d}}.ok();
                if (is_calendar_date(fields) != want) FAIL() << y << "-" << m << "-" << d;
            }
        }
    }
    // chrono accepts years 0 and 10000, so these two show that is_calendar_date also holds the
    // year to 1..9999.
    EXPECT_FALSE(is_calendar_date(DateFields{0, 1, 1}));
    EXPECT_FALSE(is_calendar_date(DateFields{10000, 1, 1}));
}

// Quotients round toward negative infinity where C++'s / truncates toward zero: -7 / 2 is -3 in
// C++ but -4 here. The kMicrosPerDay rows split a microsecond count into days: one microsecond
// before the epoch is on day -1, not day 0.
TEST(Calendar, FloorDivisionRoundsDown) {
    const struct {
        int64_t a, b, q;
    } cases[] = {
        {7, 2, 3},
        {-7, 2, -4},
        {7, -2, -4},
        {-7, -2, 3},
        {-8, 2, -4},
        {0, 5, 0},
        {-1, kMicrosPerDay, -1},
        {kMicrosPerDay, kMicrosPerDay, 1},
        {-kMicrosPerDay, kMicrosPerDay, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(floor_div(c.a, c.b), c.q) << c.a << " / " << c.b;
}

// An instant's text as the standard library reads the same count.
template <class Duration>
std::string chrono_instant(int64_t units, int digits) {
    // Flooring to days keeps the time of day non-negative for counts before 1970: -1 second is day
    // -1 at 23:59:59, not day 0 at minus one second.
    const sys_time<Duration> t{Duration{units}};
    const sys_days day = floor<days>(t);
    const hh_mm_ss<Duration> clock{t - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", printed_date(year_month_day{day}).c_str(),
                          static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                          static_cast<int>(clock.seconds().count()));
    const auto fraction = static_cast<long long>(clock.subseconds().count());
    // The fraction is written only when it is nonzero, zero-padded to digits: 1,500 microseconds
    // prints as .001500.
    if (fraction != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%0*lld", digits, fraction);
    return std::string(buf, static_cast<std::size_t>(n));
}

// The stamps sit on both sides of the epoch and of a day boundary, and include 0001-01-01 00:00:00
// as -62,135,596,800 seconds and 9999-12-31 23:59:59 as 253,402,300,799; each count is then read
// in all four units.
TEST(Calendar, InstantsBeforeAndAfter1970InEachUnit) {
    const int64_t stamps[] = {
        0,
        1,
        -1,
        999,
        -999,
        1'000,
        -1'000,
        86'399,
        -86'400,
        -86'401,
        1'709'802'300,
        -62'135'596'800,
        253'402'300'799,
        -1'234'567,
        123'456'789,
        87'654'321'012,
        -87'654'321'012,
    };
    for (const int64_t v : stamps) {
        SCOPED_TRACE(v);
        std::string text;
        append_instant_text(text, v, 1);
        EXPECT_EQ(text, chrono_instant<seconds>(v, 0));
        text.clear();
        append_instant_text(text, v, 1'000);
        // Milliseconds are written as microseconds, six digits.
        EXPECT_EQ(text, chrono_instant<microseconds>(v * 1000, 6));
        text.clear();
        append_instant_text(text, v, 1'000'000);
        EXPECT_EQ(text, chrono_instant<microseconds>(v, 6));
        text.clear();
        // As nanoseconds, 1,000 prints as .000001 but 999 as .000000999.
        append_instant_text(text, v, 1'000'000'000);
        // Nanoseconds: nine digits, unless they are whole microseconds.
        std::string want =
            v % 1000 == 0 ? chrono_instant<microseconds>(v / 1000, 6) : chrono_instant<nanoseconds>(v, 9);
        EXPECT_EQ(text, want);
    }
}

// Not every input is a date (five-digit and negative years, a month of -1, a day of 100), so the
// padding rule is tested apart from validity: a year of -5 must come out as -005, since printf
// counts the sign in the width.
TEST(Calendar, TextsFollowPrintfPadding) {
    const struct {
        int64_t y, m, d;
    } dates[] = {{2024, 3, 7}, {1, 1, 1}, {999, 12, 31}, {12345, -1, 0}, {-5, 1, 1}, {-12345, 10, 100}};
    for (const auto& c : dates) {
        char buf[64];
        const int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(c.y),
                                    static_cast<long long>(c.m), static_cast<long long>(c.d));
        std::string text;
        append_date_text(text, c.y, c.m, c.d);
        EXPECT_EQ(text, std::string(buf, static_cast<std::size_t>(n)));
    }
    // per_second picks the unit: 3,723,456 at 1,000 per second is 3,723 seconds, which is
    // 01:02:03, plus 456 milliseconds written as six digits, .456000.
    const struct {
        int64_t units, per_second;
        const char* text;
    } times[] = {
        {0, 1, "00:00:00"},
        {86'399, 1, "23:59:59"},
        {3'723'456, 1'000, "01:02:03.456000"},
        {3'723'000'004, 1'000'000, "01:02:03.000004"},
        {3'723'000'004'001, 1'000'000'000, "01:02:03.000004001"},
        {3'723'000'004'000, 1'000'000'000, "01:02:03.000004"},
    };
    for (const auto& c : times) {
        std::string text;
        append_time_of_day_text(text, c.units, c.per_second);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
}  // namespace kestrune
