// Text helpers of the stand-in driver: UTF-8 <-> UTF-16 and small string utilities.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf16.h"
#include "odbc.h"

namespace kdrv {

// The system's own conversions (ill-formed input becomes U+FFFD).
using kestrune::utf16_to_utf8;
using kestrune::utf8_to_utf16;

// Reads an ODBC wide-string argument: `len` is a count of characters or SQL_NTS.
std::string wide_arg(const SQLWCHAR* s, SQLINTEGER len);

std::string upper_ascii(std::string_view s);
std::string trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Escapes a value for one line of the call log: quotes, backslashes and control characters.
std::string quote(std::string_view s);

// Copies `text` into a wide output buffer of `buf_bytes` bytes (NUL-terminated when it fits)
// and reports the full length in characters; true when the text was cut.
bool put_wide(const std::string& text, SQLWCHAR* buf, SQLLEN buf_bytes, SQLLEN* out_chars);
// Same for a buffer sized in characters (the SQLGetDiagRecW / SQLDescribeColW convention).
bool put_wide_chars(const std::string& text, SQLWCHAR* buf, SQLLEN buf_chars, SQLSMALLINT* out_chars);

}  // namespace kdrv
