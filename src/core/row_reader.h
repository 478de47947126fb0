// Reading the values of the current row, column by column, in 8192-byte pieces.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/cell_table.h"
#include "core/column.h"
#include "core/odbc_api.h"
#include "errors/result.h"

namespace kestrune {

// Size of the buffer every piece of a value is read into.
inline constexpr SQLLEN kPieceBytes = 8192;

// Reads the rows of one statement. It keeps one piece buffer for all of them:
// the buffer is all zeros before every SQLGetData call, but only the bytes the
// previous call may have written are cleared again, so a short value costs a
// few bytes of clearing instead of the whole 8 KiB.
class RowReader {
public:
    RowReader() noexcept;

    // One column of the current row as wide text, without a length limit. Absent
    // for NULL, and for SQL_NO_DATA before any piece; an empty value is empty text.
    Result<std::optional<std::string>> read_text_column(SQLHSTMT statement, SQLUSMALLINT column);

    // Every column of the current row: binary columns as bytes, character LOBs as
    // wide text with an 8-bit re-read when the wide read yields nothing, everything
    // else as wide text. The first failure ends the row.
    Result<CellRow> read_row(SQLHSTMT statement, std::span<const ColumnDesc> columns);
    // The same row appended to `table` (of columns.size() cells a row); a
    // failure leaves the table as it was.
    Status read_row_into(SQLHSTMT statement, std::span<const ColumnDesc> columns, CellTable& table);
    // One column of the current row by its kind, its bytes appended to `out`
    // as read_row reads them: the kind of cell they make.
    Result<CellValue::Kind> read_cell_into(SQLHSTMT statement, SQLUSMALLINT column, ValueKind kind,
                                           std::string& out);

private:
    enum class Piece { Data, Null, NoData };

    Result<Piece> get_piece(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT c_type);
    // Each appends one value's bytes to `out`; false (nothing appended) for
    // NULL, and for text that yields no piece at all.
    Result<bool> read_binary_into(SQLHSTMT statement, SQLUSMALLINT column, std::string& out);
    Result<bool> read_narrow_into(SQLHSTMT statement, SQLUSMALLINT column, std::string& out);
    Result<bool> read_text_into(SQLHSTMT statement, SQLUSMALLINT column, std::string& out);

    alignas(char16_t) std::array<unsigned char, kPieceBytes> bytes_;
    SQLLEN indicator_ = 0;
    std::size_t dirty_ = 0;  // leading bytes the last call may have written
};

// Convenience forms for a single read, each with a fresh reader.
Result<std::optional<std::string>> read_text_column(SQLHSTMT statement, SQLUSMALLINT column);
Result<CellRow> read_row(SQLHSTMT statement, std::span<const ColumnDesc> columns);

}  // namespace kestrune
