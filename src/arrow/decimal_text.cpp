/*
 * Parses signed decimal text into a 256-bit two's-complement integer scaled by 10^scale. The
 * digits are checked first. Each significant digit then builds up in one 64-bit word until the
 * twentieth, when the value moves into the four-word array and grows by a wide multiply-by-ten. A
 * minus sign is applied last, by negation.
 */
#include "arrow/decimal_text.h"

namespace kestrune {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// words = words * 10 + digit. The caller bounds the digits (76 fit in 256 bits).
void times_ten_plus(DecimalWords& words, unsigned digit) noexcept {
    // The carry starts as the digit, so the add rides along the multiply. The carry out of the top
    // word is dropped, which is why the caller bounds the digit count.
    unsigned __int128 carry = digit;
    for (uint64_t& word : words) {
        const unsigned __int128 v = static_cast<unsigned __int128>(word) * 10 + carry;
        word = static_cast<uint64_t>(v);
        carry = v >> 64;
    }
}

void negate(DecimalWords& words) noexcept {
    // Two's complement: invert every word and add one, the carry running up from the lowest word.
    // For example, 1250 in word 0 leaves the upper three words all ones.
    unsigned __int128 carry = 1;
    for (uint64_t& word : words) {
        const unsigned __int128 v = static_cast<unsigned __int128>(~word) + carry;
        word = static_cast<uint64_t>(v);
        carry = v >> 64;
    }
}

}  // namespace

DecimalText parse_decimal_text(std::string_view text, int32_t precision, int32_t scale,
                               DecimalWords& out) noexcept {
    out = {};
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // A lone sign, or a lone ".", has no digit at all.
    if (whole.empty() && fraction.empty()) return DecimalText::NotANumber;
    for (char c : whole)
        if (!is_digit(c)) return DecimalText::NotANumber;
    for (char c : fraction)
        if (!is_digit(c)) return DecimalText::NotANumber;

    // A negative scale counts as no fraction digits.
    const auto wanted_fraction = static_cast<std::size_t>(scale < 0 ? 0 : scale);
    // Past the scale only zeros may follow: anything else would be lost.
    for (std::size_t i = wanted_fraction; i < fraction.size(); ++i)
        if (fraction[i] != '0') return DecimalText::OutOfRange;

    int32_t digits = 0;  // significant digits taken so far
    // Up to 19 digits fit one word: the wide arithmetic starts only past them.
    constexpr int32_t kWordDigits = 19;
    uint64_t low = 0;
    auto take = [&](unsigned digit) {
        if (digits == 0 && digit == 0) return true;  // a leading zero adds nothing
        if (++digits > precision) return false;
        if (digits <= kWordDigits) {
            low = low * 10 + digit;
        } else {
            if (digits == kWordDigits + 1) out[0] = low;
            times_ten_plus(out, digit);
        }
        return true;
    };
    for (char c : whole)
        if (!take(static_cast<unsigned>(c - '0'))) return DecimalText::OutOfRange;
    // Fraction digits short of the scale read as zeros. At scale 3, "12.5" takes 1, 2, 5, 0 and
    // gives 12500. "-12.50" at precision 5, scale 2 gives 1250, which is then negated.
    for (std::size_t i = 0; i < wanted_fraction; ++i) {
        const unsigned digit = i < fraction.size() ? static_cast<unsigned>(fraction[i] - '0') : 0;
        if (!take(digit)) return DecimalText::OutOfRange;
    }
    // Below twenty digits the value never left `low`. Past them, `out[0]` was already filled when
    // the wide path began.
    if (digits <= kWordDigits) out[0] = low;
    if (negative) negate(out);
    return DecimalText::Ok;
}

}  // namespace kestrune
