// Text conversions at the ODBC boundary: UTF-8 inside the system, UTF-16 for the
// wide-character calls. Nothing here refuses input: bad sequences become U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// UTF-8 (invalid sequences repaired) to UTF-16, no terminator added.
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);
// The same, appended to `out`.
void append_utf16_as_utf8(std::string& out, std::u16string_view utf16);

// Bytes taken as UTF-8, each invalid sequence (maximal ill-formed subpart)
// replaced by U+FFFD. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point at `pos` and moves `pos` behind it; an ill-formed
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF) yields
// nullopt and moves past its maximal subpart (at least one byte).
// `pos` must be below utf8.size().
std::optional<char32_t> try_decode_utf8_at(std::string_view utf8, std::size_t& pos) noexcept;

// As try_decode_utf8_at, with an ill-formed sequence read as U+FFFD.
inline char32_t decode_utf8_at(std::string_view utf8, std::size_t& pos) noexcept {
    return try_decode_utf8_at(utf8, pos).value_or(kReplacementChar);
}

// Appends the UTF-8 form of a code point (surrogates and values beyond
// U+10FFFF are written as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Number of UTF-16 units the UTF-8 text takes (after repair).
std::size_t utf16_length(std::string_view utf8) noexcept;

}  // namespace kestrune
