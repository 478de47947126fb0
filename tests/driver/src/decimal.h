// Exact DECIMAL and NUMERIC values on SQLite, which would otherwise hold them as doubles
// (15 significant digits) where Db2 for i keeps up to 63.
//
// A DECIMAL(p, s) or NUMERIC(p, s) column is created as "DECIMAL TEXT(p, s) COLLATE
// KDRV_DECIMAL": the TEXT in the type name gives it SQLite's text affinity, so a value
// keeps the digits it arrived with, and the collation compares two texts as the numbers
// they write. Comparisons, ORDER BY, MIN/MAX, GROUP BY and keys of such a column therefore
// go by value, also against a number (text affinity turns the number into its text first).
// Arithmetic and SUM are SQLite's, on doubles.
//
// DATE, TIME and TIMESTAMP columns are made "... COLLATE KDRV_DATETIME" the same way
// (assignment.h): Db2 compares them by value, so 2024-03-07-09.05.00 and
// 2024-03-07 09:05:00.000000 are one timestamp, whichever form was stored or compared.
//
// A numeric literal a double cannot hold (more than 15 significant digits, or an integer
// beyond 64 bits) becomes a string literal before SQLite parses it, so that it reaches a
// DECIMAL column with every digit.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace kdrv {

inline constexpr const char* kDecimalCollation = "KDRV_DECIMAL";
inline constexpr const char* kDateTimeCollation = "KDRV_DATETIME";

// Registers the collation on a connection.
void register_decimal_collation(sqlite3* db);

// Orders two texts by the numbers they write (blanks around them, a sign, digits with a
// point, an exponent); numbers come before other texts, which compare bytewise.
int compare_decimal_text(std::string_view a, std::string_view b);

// The statement with the DECIMAL/NUMERIC (and DATE/TIME/TIMESTAMP) column types of CREATE
// TABLE and ALTER TABLE ADD made exact, and the numeric literals a double cannot hold written as text.
std::string exact_decimals(std::string_view sql);

// How many digits a number needs before and after its point (leading and trailing zeros
// left out); nullopt for a text that is no number.
struct DecimalDigits {
    long long integer = 0;
    long long fraction = 0;
};
std::optional<DecimalDigits> decimal_digits(std::string_view number);

// A number written with exactly `scale` fraction digits, further digits cut off as Db2
// does on assignment to DECIMAL(p, scale), every digit kept; nullopt for a text that is no
// number (or one so large that writing it out would be absurd).
std::optional<std::string> scaled_decimal(std::string_view number, int scale);

}  // namespace kdrv
