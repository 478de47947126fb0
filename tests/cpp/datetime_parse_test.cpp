/*
 * Exercises parsers that turn text into date, time, timestamp and number fields and return an
 * empty optional when the text does not fit. They check form and field width only; whether the
 * fields name a real date or time is left to is_calendar_date and is_clock_time, tested
 * separately. The show helpers render every result, including "not parsed", as a string, so each
 * table row is a single string comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/calendar.h"
#include "base/number_text.h"

namespace kestrune {
namespace {

// Fields are printed unpadded, so "0999" shows as 999.
std::string show(const std::optional<DateFields>& d) {
    if (!d) return "not a date";
    return std::to_string(d->year) + "/" + std::to_string(d->month) + "/" + std::to_string(d->day);
}

// Microseconds are printed as an integer, so ".5" shows as 500000 and ".001500" as 1500.
std::string show(const std::optional<TimeFields>& t) {
    if (!t) return "not a time";
    return std::to_string(t->hour) + ":" + std::to_string(t->minute) + ":" + std::to_string(t->second) + "." +
           std::to_string(t->microsecond);
}

std::string show(const std::optional<TimestampFields>& ts) {
    if (!ts) return "not a timestamp";
    return show(std::optional<DateFields>(ts->date)) + " " + show(std::optional<TimeFields>(ts->time));
}

// A date is three '-'-separated parts, each an optional '+' followed by digits, with nothing
// before or after. The year must fit a signed 32-bit int (2147483647 passes, 2147483648 fails),
// and a month of 256 is refused.
TEST(ParseDateText, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-07", "2024/3/7"},
        {"+2024-+3-+7", "2024/3/7"},
        {"0999-01-02", "999/1/2"},
        {"2024-13-40", "2024/13/40"},           // calendar ranges are left to the caller
        {"2024-03-07-09.05.00", "not a date"},  // the third part keeps further dashes
        {"-2024-03-07", "not a date"},
        {"2024-03", "not a date"},
        {"2024--07", "not a date"},
        {"2024-256-01", "not a date"},
        {"2147483648-01-01", "not a date"},
        {"2147483647-01-01", "2147483647/1/1"},
        {"2024-03-07 ", "not a date"},
        {"07/03/2024", "not a date"},
        {"", "not a date"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(show(parse_date_text(text)), expected) << text;
    }
}

// Only six fraction digits are read; the rest is ignored even if it is not digits, while a bad
// character within the first six fails. An empty fraction reads as 0, and 256 hours is refused.
TEST(ParseTimeText, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"09:05:00", "9:5:0.0"},
        {"23:59:59.5", "23:59:59.500000"},
        {"23:59:59.123456789", "23:59:59.123456"},  // cut, not rounded
        {"23:59:59.001500", "23:59:59.1500"},
        {"23:59:59.", "23:59:59.0"},
        {"25:00:00", "25:0:0.0"},  // left to datetime.time to refuse
        {"+1:+2:+3", "1:2:3.0"},
        {"09:05", "not a time"},
        {"09:05:00:00", "not a time"},
        {"09:05:0x", "not a time"},
        {"09:05:00.12a", "not a time"},
        {"09:05:00.123456x", "9:5:0.123456"},  // only six places are read
        {"256:00:00", "not a time"},
        {"09.05.00", "not a time"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(show(parse_time_text(text)), expected) << text;
    }
}

// The date is followed by ' ', '-' or 'T', then a time written with ':' or '.'. When only the time
// part fails, the result falls back to midnight of that date; when the date part fails, there is
// no result.
TEST(ParseTimestampText, BothFormsAndFallbacks) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-07 09:05:00.001500", "2024/3/7 9:5:0.1500"},
        {"2024-03-07-09.05.00.001500", "2024/3/7 9:5:0.1500"},
        {"2024-03-07-09:05:00", "2024/3/7 9:5:0.0"},
        {"2024-03-07 09.05.00.5", "2024/3/7 9:5:0.500000"},
        {"2024-03-07", "2024/3/7 0:0:0.0"},
        {"2024-03-07 junk", "2024/3/7 0:0:0.0"},
        {"2024-03-07 09:05", "2024/3/7 0:0:0.0"},
        {"2024-03-07T09:05:00", "2024/3/7 9:5:0.0"},
        {"07/03/2024", "not a timestamp"},
        {"07/03/2024 10:00:00", "not a timestamp"},
        {"", "not a timestamp"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(show(parse_timestamp_text(text)), expected) << text;
    }
}

// Fields that parse but name no real date or time: the row conversion refuses them itself
// rather than leaving datetime to raise its own ValueError.
TEST(CalendarChecks, Table) {
    // Leap years are those divisible by 4, except centuries not divisible by 400 (2000 passes,
    // 1900 fails). Years run from 1 to 9999, and month and day may not be 0.
    const std::pair<const char*, bool> dates[] = {
        {"2024-02-29", true},  {"2023-02-29", false},  {"2000-02-29", true},  {"1900-02-29", false},
        {"2024-02-30", false}, {"2024-04-31", false},  {"2024-12-31", true},  {"2024-13-01", false},
        {"2024-00-10", false}, {"2024-01-00", false},  {"0001-01-01", true},  {"0000-01-01", false},
        {"9999-12-31", true},  {"10000-01-01", false}, {"+2024-+3-+7", true},
    };
    for (const auto& [text, real] : dates) {
        auto d = parse_date_text(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(is_calendar_date(*d), real) << text;
    }
    // Hours run 0 to 23, minutes and seconds 0 to 59, so a leap second (60) is refused.
    const std::pair<const char*, bool> times[] = {
        {"00:00:00", true},  {"23:59:59.999999", true}, {"24:00:00", false},
        {"23:60:00", false}, {"23:59:60", false},       {"255:0:0", false},
    };
    for (const auto& [text, real] : times) {
        auto t = parse_time_text(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(is_clock_time(*t), real) << text;
    }
}

// One optional sign, then digits only, with leading zeros allowed. Both int64 limits parse
// exactly, and one step past either is refused rather than wrapped.
TEST(ParseInt64Text, Table) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"12x", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_int64_text(text), expected) << text;
    }
}

// A '+' sign is accepted but '-' is not, and so are no separators or trailing blanks.
TEST(ParseUint64Text, Table) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"+", std::nullopt},
        {"1_000", std::nullopt},
        {"12 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_uint64_text(text), expected) << text;
    }
}

// Only decimal text is accepted. Overflow gives infinity and underflow gives zero rather than a
// refusal, an exponent needs at least one digit, INF and Infinity are accepted, and a partial
// spelling is refused.
TEST(ParseDoubleText, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"12.50", 12.5},       {"+1e3", 1000.0},        {"-.5", -0.5},
        {"5.", 5.0},           {"1E-2", 0.01},          {"-INF", -inf},
        {"Infinity", inf},     {"1e400", inf},          {"-1e400", -inf},
        {"1e-400", 0.0},       {"0e999999999999", 0.0}, {"0.1", 0.1},
        {".", std::nullopt},   {"e5", std::nullopt},    {"1e", std::nullopt},
        {"1e+", std::nullopt}, {" 1", std::nullopt},    {"0x10", std::nullopt},
        {"1,5", std::nullopt}, {"abc", std::nullopt},   {"infinit", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_double_text(text), expected) << text;
    }
    // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ on the
    // optional would fail.
    auto nan = parse_double_text("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    // -1e-400 underflows to negative zero, which compares equal to 0.0, so the sign bit is checked
    // directly.
    auto negative_zero = parse_double_text("-1e-400");
    ASSERT_TRUE(negative_zero.has_value());
    EXPECT_TRUE(std::signbit(*negative_zero));
}

}  // namespace
}  // namespace kestrune
