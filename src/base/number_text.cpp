/*
 * Strict text-to-number parsing for int64, uint64 and double. Each parser checks its whole text
 * against a grammar before std::from_chars converts it, so a number followed by anything else is
 * refused rather than read in part. The double parser also turns the out-of-range result of
 * from_chars into an infinity or a zero by finding where the first significant digit sits.
 */
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/ascii.h"

namespace kestrune {

std::optional<int64_t> parse_int64_text(std::string_view text) noexcept {
    // from_chars takes a "-" but not a "+", and the digits must be all of the text.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!all_ascii_digits(digits)) return std::nullopt;
    // The "-" is kept because from_chars reads it, while a "+" is dropped; an int64 overflow comes
    // back as an error and so as nullopt.
    const std::string_view number = text.front() == '-' ? text : digits;
    int64_t value = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
    if (r.ec != std::errc{}) return std::nullopt;
    return value;
}

std::optional<uint64_t> parse_uint64_text(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_ascii_digits(text)) return std::nullopt;
    uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc{}) return std::nullopt;
    return value;
}

std::optional<double> parse_double_text(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The sign is taken off before from_chars and put back by the final multiplication, so "-0"
    // gives a negative zero.
    const double sign = negative ? -1.0 : 1.0;
    if (ascii_iequal(text, "inf") || ascii_iequal(text, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // copysign carries the sign bit onto the NaN, so "-nan" gives a negative NaN.
    if (ascii_iequal(text, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    // Check the whole grammar first: from_chars alone would stop early and accept a prefix.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++int_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_ascii_digit(text[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        const std::size_t exp_start = i;
        while (i < text.size() && is_ascii_digit(text[i])) {
            // Past about 1e8 the digits stop growing the value: that is far beyond any double
            // exponent, and it keeps the count from overflowing while the remaining digits are
            // still checked.
            if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: round to an infinity or to zero.
        // The first significant digit's decimal position tells which.
        long long position = 0;  // power of ten of the first nonzero digit
        bool found = false;
        std::size_t k = 0;
        long long integer_power = static_cast<long long>(int_digits) - 1;
        for (; k < int_digits; ++k, --integer_power) {
            if (text[k] != '0') {
                position = integer_power;
                found = true;
                break;
            }
        }
        if (!found) {
            long long frac_power = -1;
            for (std::size_t f = 0; f < frac_digits; ++f, --frac_power) {
                // The +1 steps over the point that sits between the integer digits and the
                // fraction digits.
                if (text[int_digits + 1 + f] != '0') {
                    position = frac_power;
                    found = true;
                    break;
                }
            }
        }
        // For example, "1e400" has its first digit at power 0, and 0+400 > 0 gives infinity;
        // "0.0012e-400" has it at -3, and -3-400 = -403 gives zero; with no nonzero digit at all
        // the value is zero.
        value = (found && position + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

}  // namespace kestrune
