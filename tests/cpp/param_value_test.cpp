// Text forms of parameter values (used for procedure arguments) and of dates.
#include "core/param_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/calendar.h"

namespace kestrune {
namespace {

// Each row pairs a parameter with its expected text. A nullopt result means no text at all, which
// both an absent parameter and an SQL NULL give, while an empty text or an empty byte string gives
// "". The byte row is split into two literals because "b" is a hex digit and would otherwise be
// read as part of the preceding escape; its 0xFF byte is not copied through but replaced by the
// bytes shown.
TEST(ParamToText, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        OptionalParam in;
        std::optional<std::string> out;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {ParamValue::null(), std::nullopt},
        {ParamValue::text(""), ""},
        {ParamValue::text("h\xc3\xa9llo"), "h\xc3\xa9llo"},
        {ParamValue::integer(-7), "-7"},
        {ParamValue::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {ParamValue::real(2.5), "2.5"},
        {ParamValue::real(100.0), "100"},
        {ParamValue::real(1.0), "1"},
        {ParamValue::real(0.1), "0.1"},
        {ParamValue::real(1e21), "1000000000000000000000"},
        {ParamValue::real(1e-7), "0.0000001"},
        {ParamValue::real(-0.0), "-0"},
        {ParamValue::real(-1.5), "-1.5"},
        {ParamValue::real(std::nan("")), "NaN"},
        {ParamValue::real(inf), "inf"},
        {ParamValue::real(-inf), "-inf"},
        {ParamValue::bytes({'a', 0xFF, 'b'}),
         "a\xef\xbf\xbd"
         "b"},
        {ParamValue::bytes({}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(param_to_text(c.in), c.out);
}

// Every value must come back as text with no exponent that strtod reads back to the very same
// double. 5e-324 and the largest double check that plain decimal notation holds at both ends of
// the range.
TEST(FloatToText, ShortestRoundTrip) {
    for (double v : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456.789}) {
        const std::string text = float_to_text(v);
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    // 0.1 + 0.2 needs seventeen significant digits to read back exactly, so the shortest
    // round-tripping text is longer than "0.3".
    EXPECT_EQ(float_to_text(0.1 + 0.2), "0.30000000000000004");
}

TEST(DateTimeText, Table) {
    EXPECT_EQ(format_date_text(2024, 3, 7), "2024-03-07");
    // Years below 1000 are zero-padded to four digits.
    EXPECT_EQ(format_date_text(999, 1, 2), "0999-01-02");
    EXPECT_EQ(format_time_text(23, 59, 59, 0), "23:59:59");
    // A nonzero fraction is written as six digits of microseconds, so 1500 becomes ".001500"; a
    // zero fraction drops the dot altogether.
    EXPECT_EQ(format_time_text(9, 5, 0, 1500), "09:05:00.001500");
    EXPECT_EQ(format_datetime_text(2024, 3, 7, 9, 5, 0, 0), "2024-03-07 09:05:00");
    EXPECT_EQ(format_datetime_text(2024, 3, 7, 9, 5, 0, 1500), "2024-03-07 09:05:00.001500");
    // Fields outside their usual widths are written as printf writes them.
    EXPECT_EQ(format_date_text(12345, -1, 0), "12345--1-00");
    // 1234567 comes out whole as ".1234567", so six is a minimum width and the fraction is never
    // cut.
    EXPECT_EQ(format_time_text(100, 0, 9, 1234567), "100:00:09.1234567");
}

// The underlying number of each kind is pinned here, so reordering the enumerators fails this
// test.
TEST(ParamValueKinds, TagsFollowTheDeclaredOrder) {
    EXPECT_EQ(static_cast<int>(ParamValue::null().kind()), 0);
    EXPECT_EQ(static_cast<int>(ParamValue::text("x").kind()), 1);
    EXPECT_EQ(static_cast<int>(ParamValue::integer(1).kind()), 2);
    EXPECT_EQ(static_cast<int>(ParamValue::real(1).kind()), 3);
    EXPECT_EQ(static_cast<int>(ParamValue::bytes({}).kind()), 4);
}

}  // namespace
}  // namespace kestrune
