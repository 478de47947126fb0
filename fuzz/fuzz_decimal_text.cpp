// parse_decimal_text: no crash on any text, precision or scale; accepted exactly
// when the text is [+-]digits[.digits] with a digit somewhere, its fraction digits
// past the scale are zeros and the scaled value has at most `precision` digits;
// an accepted value is the text's, sign included, as a 256-bit two's complement.
#include <string>

#include "arrow/decimal_text.h"
#include "check.h"
#include "oracles.h"

using namespace kestrune_fuzz;

namespace {

// The sign is the top bit of w[3], the most significant word; w[0] is the least significant, as
// magnitude's carry and digits_of's division order both assume.
bool negative_words(const kestrune::DecimalWords& w) { return (w[3] >> 63) != 0; }

// Negates in two's complement: each word is inverted and 1 is added, with the carry moving from
// w[0] upward. For -1, all words are all ones; inverting gives zeros, and the carry makes w[0] =
// 1.
kestrune::DecimalWords magnitude(kestrune::DecimalWords w) {
    if (!negative_words(w)) return w;
    unsigned __int128 carry = 1;
    for (uint64_t& word : w) {
        // The sum is taken in 128 bits so that the carry out of ~word + 1 survives; v >> 64 is
        // then 0 or 1.
        const unsigned __int128 v = static_cast<unsigned __int128>(~word) + carry;
        word = static_cast<uint64_t>(v);
        carry = v >> 64;
    }
    return w;
}

// The decimal digits of an unsigned 256-bit value.
std::string digits_of(kestrune::DecimalWords w) {
    // Each pass is a long division of the whole 256-bit value by 10, from w[3] down. The remainder
    // is the lowest decimal digit and is put in front. For {123,0,0,0} the passes give 3, then 2,
    // then 1, so the result is "123".
    std::string out;
    for (;;) {
        unsigned __int128 rest = 0;
        bool zero = true;
        for (int i = 3; i >= 0; --i) {
            // rest is below 10, so the shifted value stays under 10·2^64 and fits in 128 bits, and
            // the quotient fits in one word.
            const unsigned __int128 cur = (rest << 64) | w[i];
            w[i] = static_cast<uint64_t>(cur / 10);
            rest = cur % 10;
            zero = zero && w[i] == 0;
        }
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(rest)));
        // The loop stops only once the quotient is zero, so a zero value still yields the single
        // digit "0".
        if (zero) return out;
    }
}

}  // namespace

// The first byte picks a precision from 1 to kMaxDecimalDigits and the second a scale from 0 to
// precision; the text starts at byte 2. For example, bytes 4 and 7 give precision 5 and scale 7 %
// 6 = 1.
FUZZ_ENTRY {
    if (size < 2) return 0;
    const int32_t precision = 1 + data[0] % kestrune::kMaxDecimalDigits;
    const int32_t scale = data[1] % (precision + 1);
    std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    kestrune::DecimalWords words;
    const kestrune::DecimalText got = kestrune::parse_decimal_text(text, precision, scale, words);

    // The reference: the grammar, then the scaled digits as text.
    std::string_view t = text;
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        // Only one sign is stripped, so in "+-5" the "-" stays in whole and fails the grammar.
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    const std::size_t point = t.find('.');
    const std::string_view whole = t.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
    const bool grammar = !(whole.empty() && fraction.empty()) && (whole.empty() || all_digits(whole)) &&
                         (fraction.empty() || all_digits(fraction));
    if (!grammar) {
        // This branch is reached by texts without a digit, such as "", "." or "-", and by texts
        // with any other character. "-.5" passes the grammar.
        CHECK(got == kestrune::DecimalText::NotANumber,
              "decimal " + shown(text) + " is no number but was read");
        return 0;
    }
    CHECK(got != kestrune::DecimalText::NotANumber, "decimal " + shown(text) + " refused as no number");
    bool lost = false;
    for (std::size_t i = static_cast<std::size_t>(scale); i < fraction.size(); ++i)
        lost = lost || fraction[i] != '0';
    std::string scaled(whole);
    for (int32_t i = 0; i < scale; ++i)
        scaled.push_back(static_cast<std::size_t>(i) < fraction.size() ? fraction[static_cast<std::size_t>(i)]
                                                                       : '0');
    std::size_t first = scaled.find_first_not_of('0');
    const std::size_t significant = first == std::string::npos ? 0 : scaled.size() - first;
    const bool fits = !lost && significant <= static_cast<std::size_t>(precision);
    CHECK((got == kestrune::DecimalText::Ok) == fits,
          "decimal " + shown(text) + (fits ? " refused" : " accepted") + " at (" + std::to_string(precision) +
              ", " + std::to_string(scale) + ")");
    if (!fits) return 0;
    const std::string value = digits_of(magnitude(words));
    CHECK(compare_decimal(value, scaled.empty() ? "0" : scaled) == 0,
          "decimal " + shown(text) + " read as " + value);
    CHECK(negative_words(words) == (negative && significant > 0),
          "decimal " + shown(text) + " has the wrong sign");
    return 0;
}
