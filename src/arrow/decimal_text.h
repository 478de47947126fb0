// Decimal text as drivers return it, read into the scaled integer an Arrow
// decimal column holds: exactly, or not at all.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrune {

// The widest decimal an Arrow column holds (decimal256).
inline constexpr int32_t kMaxDecimalDigits = 76;

// A 256-bit two's-complement integer, least significant word first; the
// first two words alone are its decimal128 form when it fits in 38 digits.
using DecimalWords = std::array<uint64_t, 4>;

enum class DecimalText : uint8_t {
    Ok,
    NotANumber,  // not [+-]digits[.digits] with at least one digit
    OutOfRange,  // more than `precision` digits once scaled, or fraction digits
                 // beyond `scale` that are not zeros (the value would change)
};

// Reads trimmed text such as "-12.50" as the integer value * 10^scale, with at
// most `precision` digits (1..kMaxDecimalDigits; 0 <= scale <= precision).
// Fraction digits past `scale` are taken only when they are zeros.
DecimalText parse_decimal_text(std::string_view text, int32_t precision, int32_t scale,
                               DecimalWords& out) noexcept;

}  // namespace kestrune
