#include "core/row_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf16.h"
#include "core/diagnostics.h"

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
    const SQLRETURN rc = KESTRUNE_ODBC(SQLGetData, statement, column, c_type, bytes_.data(), kPieceBytes, &indicator_);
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

Result<CellValue> RowReader::read_binary_column(SQLHSTMT statement, SQLUSMALLINT column) {
    Bytes value;
    for (bool first = true;; first = false) {
        auto piece = get_piece(statement, column, SQL_C_BINARY);
        if (!piece) return std::move(piece).error();
        if (*piece == Piece::Null) {
            if (first) return CellValue::null();
            break;
        }
        if (*piece == Piece::NoData) break;  // at once: an empty value, not NULL
        const auto take = std::min<uint64_t>(as_unsigned(indicator_), kPieceBytes);
        value.insert(value.end(), bytes_.begin(), bytes_.begin() + take);
        if (as_unsigned(indicator_) < static_cast<uint64_t>(kPieceBytes)) break;
    }
    return CellValue::bytes(std::move(value));
}

// The 8-bit re-read of a character LOB. Some drivers give nothing for a LOB
// fetched as wide text but deliver it as plain character data; that data is
// taken as UTF-8. Absent when nothing at all comes back.
Result<std::optional<std::string>> RowReader::read_narrow_text(SQLHSTMT statement, SQLUSMALLINT column) {
    // Each full piece holds kPieceBytes - 1 bytes of data and its terminating NUL.
    constexpr uint64_t kDataPerPiece = kPieceBytes - 1;
    std::string raw;
    bool collected = false;
    for (;;) {
        auto piece = get_piece(statement, column, SQL_C_CHAR);
        if (!piece) return std::move(piece).error();
        if (*piece != Piece::Data) {
            if (!collected) return std::optional<std::string>{};
            break;
        }
        collected = true;
        const auto take = std::min<uint64_t>(as_unsigned(indicator_), kDataPerPiece);
        raw.append(reinterpret_cast<const char*>(bytes_.data()), take);
        if (as_unsigned(indicator_) < static_cast<uint64_t>(kPieceBytes)) break;
    }
    return std::optional<std::string>(utf8_lossy(raw));
}

Result<std::optional<std::string>> RowReader::read_text_column(SQLHSTMT statement, SQLUSMALLINT column) {
    // A full wide piece holds 8190 bytes of text and a two-byte terminator.
    constexpr uint64_t kDataPerPiece = kPieceBytes - sizeof(char16_t);
    std::u16string units;  // only for values longer than one piece
    bool collected = false;
    for (;;) {
        auto piece = get_piece(statement, column, SQL_C_WCHAR);
        if (!piece) return std::move(piece).error();
        if (*piece == Piece::NoData) {
            if (!collected) return std::optional<std::string>{};
            break;
        }
        if (*piece == Piece::Null) return std::optional<std::string>{};
        const auto take = std::min<uint64_t>(as_unsigned(indicator_), kDataPerPiece) / sizeof(char16_t);
        const std::u16string_view text(reinterpret_cast<const char16_t*>(bytes_.data()), take);
        // A value of exactly 8190 bytes therefore costs one more call, which
        // answers SQL_NO_DATA.
        const bool last = as_unsigned(indicator_) < kDataPerPiece;
        if (last && !collected) return std::optional<std::string>(utf16_to_utf8(text));
        collected = true;
        units.append(text);
        if (last) break;
    }
    // Decoded once all pieces are in, so a surrogate pair split between two
    // pieces still decodes as one character.
    return std::optional<std::string>(utf16_to_utf8(units));
}

Result<CellRow> RowReader::read_row(SQLHSTMT statement, std::span<const ColumnDesc> columns) {
    CellRow row;
    row.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto column = static_cast<SQLUSMALLINT>(i + 1);
        const ValueKind kind = value_kind_of(columns[i].data_type);
        if (kind == ValueKind::Binary) {
            auto cell = read_binary_column(statement, column);
            if (!cell) return std::move(cell).error();
            row.push_back(std::move(cell).value());
            continue;
        }
        auto text = read_text_column(statement, column);
        if (!text) return std::move(text).error();
        if (!text->has_value() && kind == ValueKind::Clob) {
            text = read_narrow_text(statement, column);
            if (!text) return std::move(text).error();
        }
        row.push_back(text->has_value() ? CellValue::text(std::move(**text)) : CellValue::null());
    }
    return row;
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
