#include "core/row_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf16.h"
#include "core/diagnostics.h"
#include "runtime/process_exit.h"

namespace kestrune {

namespace {

// Indicators are compared as unsigned so that SQL_NO_TOTAL (-4) counts as
// "more than the buffer holds" and the value is read on piece by piece.
inline uint64_t as_unsigned(SQLLEN indicator) noexcept { return static_cast<uint64_t>(indicator); }

}  // namespace

RowReader::RowReader() noexcept { bytes_.fill(0); }

// Clears what the previous call may have written, then makes one SQLGetData call.
// A driver writes the value and its terminator; for any answer that does not say
// how much it wrote (no total, a full buffer, an odd indicator) the whole buffer
// counts as written.
Result<RowReader::Piece> RowReader::get_piece(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT c_type) {
    std::memset(bytes_.data(), 0, dirty_);
    indicator_ = 0;
    const SQLRETURN rc =
        KESTRUNE_ODBC(SQLGetData, statement, column, c_type, bytes_.data(), kPieceBytes, &indicator_);
    constexpr SQLLEN kTerminatorRoom = sizeof(char16_t);
    if (rc != SQL_NO_DATA && !odbc_succeeded(rc)) {
        // A failed call says nothing reliable about what it wrote.
        dirty_ = kPieceBytes;
    } else if (rc == SQL_NO_DATA || indicator_ == SQL_NULL_DATA) {
        dirty_ = kTerminatorRoom;
    } else if (indicator_ >= 0 && indicator_ < kPieceBytes - kTerminatorRoom) {
        dirty_ = static_cast<std::size_t>(indicator_ + kTerminatorRoom);
    } else {
        dirty_ = kPieceBytes;
    }
    if (rc == SQL_NO_DATA) return Piece::NoData;
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement);
    if (indicator_ == SQL_NULL_DATA) return Piece::Null;
    return Piece::Data;
}

Result<bool> RowReader::read_binary_into(SQLHSTMT statement, SQLUSMALLINT column, std::string& out) {
    for (bool first = true;; first = false) {
        auto piece = get_piece(statement, column, SQL_C_BINARY);
        if (!piece) return std::move(piece).error();
        if (*piece == Piece::Null) {
            if (first) return false;
            break;
        }
        if (*piece == Piece::NoData) break;  // at once: an empty value, not NULL
        const auto take = std::min<uint64_t>(as_unsigned(indicator_), kPieceBytes);
        out.append(reinterpret_cast<const char*>(bytes_.data()), take);
        if (as_unsigned(indicator_) < static_cast<uint64_t>(kPieceBytes)) break;
    }
    return true;
}

// The 8-bit re-read of a character LOB. Some drivers give nothing for a LOB
// fetched as wide text but deliver it as plain character data; that data is
// taken as UTF-8. False when nothing at all comes back.
Result<bool> RowReader::read_narrow_into(SQLHSTMT statement, SQLUSMALLINT column, std::string& out) {
    // Each full piece holds kPieceBytes - 1 bytes of data and its terminating NUL.
    constexpr uint64_t kDataPerPiece = kPieceBytes - 1;
    std::string raw;
    bool collected = false;
    for (;;) {
        auto piece = get_piece(statement, column, SQL_C_CHAR);
        if (!piece) return std::move(piece).error();
        if (*piece != Piece::Data) {
            if (!collected) return false;
            break;
        }
        collected = true;
        const auto take = std::min<uint64_t>(as_unsigned(indicator_), kDataPerPiece);
        raw.append(reinterpret_cast<const char*>(bytes_.data()), take);
        if (as_unsigned(indicator_) < static_cast<uint64_t>(kPieceBytes)) break;
    }
    out += utf8_lossy(raw);
    return true;
}

Result<bool> RowReader::read_text_into(SQLHSTMT statement, SQLUSMALLINT column, std::string& out) {
    // A full wide piece holds 8190 bytes of text and a two-byte terminator.
    constexpr uint64_t kDataPerPiece = kPieceBytes - sizeof(char16_t);
    std::u16string units;  // only for values longer than one piece
    bool collected = false;
    for (;;) {
        auto piece = get_piece(statement, column, SQL_C_WCHAR);
        if (!piece) return std::move(piece).error();
        if (*piece == Piece::NoData) {
            if (!collected) return false;
            break;
        }
        if (*piece == Piece::Null) return false;
        const auto take = std::min<uint64_t>(as_unsigned(indicator_), kDataPerPiece) / sizeof(char16_t);
        const std::u16string_view text(reinterpret_cast<const char16_t*>(bytes_.data()), take);
        // A value of exactly 8190 bytes therefore costs one more call, which
        // answers SQL_NO_DATA.
        const bool last = as_unsigned(indicator_) < kDataPerPiece;
        if (last && !collected) {
            append_utf16_as_utf8(out, text);
            return true;
        }
        collected = true;
        units.append(text);
        if (last) break;
    }
    // Decoded once all pieces are in, so a surrogate pair split between two
    // pieces still decodes as one character.
    append_utf16_as_utf8(out, units);
    return true;
}

Result<std::optional<std::string>> RowReader::read_text_column(SQLHSTMT statement, SQLUSMALLINT column) {
    std::string text;
    auto present = read_text_into(statement, column, text);
    if (!present) return std::move(present).error();
    if (!*present) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(text));
}

Result<CellValue::Kind> RowReader::read_cell_into(SQLHSTMT statement, SQLUSMALLINT column, ValueKind kind,
                                                  std::string& out) {
    if (kind == ValueKind::Binary) {
        auto present = read_binary_into(statement, column, out);
        if (!present) return std::move(present).error();
        return *present ? CellValue::Kind::Bytes : CellValue::Kind::Null;
    }
    auto present = read_text_into(statement, column, out);
    if (!present) return std::move(present).error();
    if (!*present && kind == ValueKind::Clob) {
        present = read_narrow_into(statement, column, out);
        if (!present) return std::move(present).error();
    }
    return *present ? CellValue::Kind::Text : CellValue::Kind::Null;
}

Result<CellRow> RowReader::read_row(SQLHSTMT statement, std::span<const ColumnDesc> columns) {
    CellRow row;
    row.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::string value;
        auto kind = read_cell_into(statement, static_cast<SQLUSMALLINT>(i + 1),
                                   value_kind_of(columns[i].data_type), value);
        if (!kind) return std::move(kind).error();
        if (*kind == CellValue::Kind::Text)
            row.push_back(CellValue::text(std::move(value)));
        else if (*kind == CellValue::Kind::Bytes)
            row.push_back(CellValue::bytes(Bytes(value.begin(), value.end())));
        else
            row.push_back(CellValue::null());
    }
    return row;
}

Status RowReader::read_row_into(SQLHSTMT statement, std::span<const ColumnDesc> columns, CellTable& table) {
    DriverCall row_calls;  // the row's calls count once towards the exit's wait
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto kind = read_cell_into(statement, static_cast<SQLUSMALLINT>(i + 1),
                                   value_kind_of(columns[i].data_type), table.value_buffer());
        if (!kind) {
            table.drop_open_row();
            return std::move(kind).error();
        }
        table.end_value(*kind);
    }
    table.end_row();
    return {};
}

Result<std::optional<std::string>> read_text_column(SQLHSTMT statement, SQLUSMALLINT column) {
    RowReader reader;
    return reader.read_text_column(statement, column);
}

Result<CellRow> read_row(SQLHSTMT statement, std::span<const ColumnDesc> columns) {
    RowReader reader;
    return reader.read_row(statement, columns);
}

}  // namespace kestrune
