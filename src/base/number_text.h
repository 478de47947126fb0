// Strict number texts: what a fetched INTEGER, FLOAT or DECIMAL text may look like.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

// An optional "+" or "-", then one or more ASCII digits, nothing else, within range.
std::optional<int64_t> parse_int64_text(std::string_view text) noexcept;

// An optional sign, then "inf", "infinity" or "nan" in any case, or digits with an
// optional point (a digit on at least one side) and an optional exponent; rounded
// to the nearest double (overflow gives an infinity, underflow a zero).
// No blanks, hexadecimal or digit grouping.
std::optional<double> parse_double_text(std::string_view text) noexcept;

}  // namespace kestrune
