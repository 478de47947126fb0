/*
 * Reads date, time and timestamp texts into fields, and checks fields against the ranges of
 * Python's calendar and clock. The parsers split on separators with split3 and read each number
 * through the strict parsers of number_text, so signs and blanks follow those rules.
 * parse_timestamp_text cuts a text into a date part and a time part. It hands the first to
 * parse_date_text and the second, after rewriting its separators, to parse_time_text. Parsing and
 * range checks are separate steps: a caller runs is_calendar_date and is_clock_time on whatever
 * parses.
 */
#include "base/datetime_text.h"

#include <limits>
#include <string>

#include "base/number_text.h"

namespace kestrune {
namespace {

// Unsigned decimal with an optional "+", at most `max`.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, uint64_t max) noexcept {
    // The only width check is `max`, which is 255 for the uint8_t fields, so "300" is refused here
    // rather than cut to 44 by the cast.
    const std::optional<uint64_t> v = parse_uint64_text(s);
    if (!v || *v > max) return std::nullopt;
    return static_cast<T>(*v);
}

std::optional<int32_t> parse_year(std::string_view s) noexcept {
    auto v = parse_int64_text(s);
    // Wider years are refused so that the cast below keeps the value; a leading "-" is accepted,
    // which gives negative years.
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(*v);
}

// Splits at `sep` into at most three parts, the last keeping any further separators.
bool split3(std::string_view s, char sep, std::string_view (&parts)[3]) noexcept {
    const std::size_t a = s.find(sep);
    if (a == std::string_view::npos) return false;
    const std::size_t b = s.find(sep, a + 1);
    if (b == std::string_view::npos) return false;
    parts[0] = s.substr(0, a);
    parts[1] = s.substr(a + 1, b - a - 1);
    // With "2024-03-07-09" the third part is "07-09", which the day parser then refuses.
    parts[2] = s.substr(b + 1);
    return true;
}

// Byte offset of the character numbered `n` (0-based), or npos when the text is shorter.
std::size_t char_offset(std::string_view s, std::size_t n) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence and start no character, so a
        // multibyte character is counted once.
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
    auto month = parse_unsigned<uint8_t>(parts[1], 255);
    auto day = parse_unsigned<uint8_t>(parts[2], 255);
    if (!year || !month || !day) return std::nullopt;
    return DateFields{*year, *month, *day};
}

std::optional<TimeFields> parse_time_text(std::string_view text) noexcept {
    std::string_view clock = text;
    std::string_view fraction;
    if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
        clock = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    }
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
        // Any non-digit among the first six fraction characters makes the whole time fail;
        // characters after the sixth are never looked at.
        auto v = parse_unsigned<uint32_t>(std::string_view(six, 6), std::numeric_limits<uint32_t>::max());
        if (!v) return std::nullopt;
        micro = *v;
    }
    return TimeFields{*hour, *minute, *second, micro};
}

std::optional<TimestampFields> parse_timestamp_text(std::string_view text) noexcept {
    std::string_view date_part = text;
    std::string_view time_part;
    if (const std::size_t blank = text.find(' '); blank != std::string_view::npos) {
        date_part = text.substr(0, blank);
        time_part = text.substr(blank + 1);
    } else if (const std::size_t eleventh = char_offset(text, 10); eleventh != std::string_view::npos) {
        // Db2's form "2024-03-07-09.05.00.001500": ten characters of date, one separator, the time.
        date_part = text.substr(0, eleventh);
        // The separator after the date may be one multibyte character, so the time starts at the
        // twelfth character, not at byte 11.
        const std::size_t after = char_offset(text, 11);
        time_part = after == std::string_view::npos ? std::string_view{} : text.substr(after);
    }
    auto date = parse_date_text(date_part);
    if (!date) return std::nullopt;

    TimeFields time{0, 0, 0, 0};
    if (!time_part.empty()) {
        // "09.05.00" and "09:05:00" are the same clock; a later "." starts the fraction.
        std::string clock(time_part);
        int replaced = 0;
        for (char& c : clock) {
            // Only the first two separators are rewritten: in "09.05.00.001500" the third "."
            // stays, and parse_time_text reads it as the start of the fraction.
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
    // 1900 is not a leap year (divisible by 100 but not by 400) and 2000 is, so 29 February passes
    // for 2000 only.
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    return d.day <= kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
}

bool is_clock_time(const TimeFields& t) noexcept {
    // A second of 60 is refused, so a leap second does not pass.
    return t.hour < 24 && t.minute < 60 && t.second < 60 && t.microsecond < 1000000;
}

}  // namespace kestrune
