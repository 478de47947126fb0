// Strict number texts: fetched INTEGER, FLOAT and DECIMAL values, date and time
// fields, counts read from the environment. No blanks, no partial reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

// An optional "+" or "-", then one or more ASCII digits, nothing else, within range.
std::optional<int64_t> parse_int64_text(std::string_view text) noexcept;

// An optional "+", then one or more ASCII digits, nothing else, within range.
std::optional<uint64_t> parse_uint64_text(std::string_view text) noexcept;

// An optional sign, then "inf", "infinity" or "nan" in any case, or digits with an
// optional point (a digit on at least one side) and an optional exponent; rounded
// to the nearest double (overflow gives an infinity, underflow a zero).
// No blanks, hexadecimal or digit grouping.
std::optional<double> parse_double_text(std::string_view text) noexcept;

}  // namespace kestrune
