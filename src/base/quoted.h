// The quoted form of a text inside messages: between double quotes, with
// escapes for quotes, backslashes, control and invisible characters.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// "ab\"c" style: a backslash before '"' and '\\'; \t \r \n \0 for those four;
// \u{hex} (lower-case) for every other non-printable character and every
// combining mark. Invalid UTF-8 is repaired to U+FFFD first (and U+FFFD is printable).
std::string quoted(std::string_view utf8);
// Without these, an unqualified quoted(some_std_string) would pick std::quoted
// through argument-dependent lookup; a non-template exact match wins over it.
inline std::string quoted(const std::string& utf8) { return quoted(std::string_view(utf8)); }
inline std::string quoted(const char* utf8) { return quoted(std::string_view(utf8)); }

// Appends the quoted form to `out`.
void append_quoted(std::string& out, std::string_view utf8);

}  // namespace kestrune
