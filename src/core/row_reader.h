// Reading the values of the current row, column by column, in 8192-byte pieces.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/column.h"
#include "core/odbc_api.h"
#include "errors/result.h"

namespace kestrune {

// Size of the buffer every piece of a value is read into.
inline constexpr SQLLEN kPieceBytes = 8192;

// One column of the current row as wide text, without a length limit. Absent
// for NULL, and for SQL_NO_DATA before any piece; an empty value is empty text.
Result<std::optional<std::string>> read_text_column(SQLHSTMT statement, SQLUSMALLINT column);

// Every column of the current row: binary columns as bytes, character LOBs as
// wide text with an 8-bit re-read when the wide read yields nothing, everything
// else as wide text. The first failure ends the row.
Result<CellRow> read_row(SQLHSTMT statement, std::span<const ColumnDesc> columns);

}  // namespace kestrune
