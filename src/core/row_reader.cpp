#include "core/row_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/diagnostics.h"
#include "core/utf16.h"

namespace kestrune {

namespace {

// Indicators are compared as unsigned so that SQL_NO_TOTAL (-4) counts as
// "more than the buffer holds" and the value is read on piece by piece.
inline uint64_t as_unsigned(SQLLEN indicator) noexcept { return static_cast<uint64_t>(indicator); }

enum class Piece { Data, Null, NoData };

struct PieceBuffer {
    alignas(char16_t) std::array<unsigned char, kPieceBytes> bytes;
    SQLLEN indicator = 0;
};

// One SQLGetData call into the cleared buffer.
Result<Piece> get_piece(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT c_type, PieceBuffer& buf) {
    buf.bytes.fill(0);
    buf.indicator = 0;
    const SQLRETURN rc =
        KESTRUNE_ODBC(SQLGetData, statement, column, c_type, buf.bytes.data(), kPieceBytes, &buf.indicator);
    if (rc == SQL_NO_DATA) return Piece::NoData;
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement);
    if (buf.indicator == SQL_NULL_DATA) return Piece::Null;
    return Piece::Data;
}

Result<CellValue> read_binary_column(SQLHSTMT statement, SQLUSMALLINT column) {
    PieceBuffer buf;
    Bytes value;
    for (bool first = true;; first = false) {
        auto piece = get_piece(statement, column, SQL_C_BINARY, buf);
        if (!piece) return std::move(piece).error();
        if (*piece == Piece::Null) {
            if (first) return CellValue::null();
            break;
        }
        if (*piece == Piece::NoData) break;  // at once: an empty value, not NULL
        const auto take = std::min<uint64_t>(as_unsigned(buf.indicator), kPieceBytes);
        value.insert(value.end(), buf.bytes.begin(), buf.bytes.begin() + take);
        if (as_unsigned(buf.indicator) < static_cast<uint64_t>(kPieceBytes)) break;
    }
    return CellValue::bytes(std::move(value));
}

// The 8-bit re-read of a character LOB. Some drivers give nothing for a LOB
// fetched as wide text but deliver it as plain character data; that data is
// taken as UTF-8. Absent when nothing at all comes back.
Result<std::optional<std::string>> read_narrow_text(SQLHSTMT statement, SQLUSMALLINT column) {
    // Each full piece holds kPieceBytes - 1 bytes of data and its terminating NUL.
    constexpr uint64_t kDataPerPiece = kPieceBytes - 1;
    PieceBuffer buf;
    std::string raw;
    bool collected = false;
    for (;;) {
        auto piece = get_piece(statement, column, SQL_C_CHAR, buf);
        if (!piece) return std::move(piece).error();
        if (*piece != Piece::Data) {
            if (!collected) return std::optional<std::string>{};
            break;
        }
        collected = true;
        const auto take = std::min<uint64_t>(as_unsigned(buf.indicator), kDataPerPiece);
        raw.append(reinterpret_cast<const char*>(buf.bytes.data()), take);
        if (as_unsigned(buf.indicator) < static_cast<uint64_t>(kPieceBytes)) break;
    }
    return std::optional<std::string>(utf8_lossy(raw));
}

}  // namespace

Result<std::optional<std::string>> read_text_column(SQLHSTMT statement, SQLUSMALLINT column) {
    // A full wide piece holds 8190 bytes of text and a two-byte terminator.
    constexpr uint64_t kDataPerPiece = kPieceBytes - sizeof(char16_t);
    PieceBuffer buf;
    std::u16string units;
    bool collected = false;
    for (;;) {
        auto piece = get_piece(statement, column, SQL_C_WCHAR, buf);
        if (!piece) return std::move(piece).error();
        if (*piece == Piece::NoData) {
            if (!collected) return std::optional<std::string>{};
            break;
        }
        if (*piece == Piece::Null) return std::optional<std::string>{};
        collected = true;
        const auto take = std::min<uint64_t>(as_unsigned(buf.indicator), kDataPerPiece) / sizeof(char16_t);
        const std::size_t old = units.size();
        units.resize(old + take);
        std::memcpy(units.data() + old, buf.bytes.data(), take * sizeof(char16_t));
        // A value of exactly 8190 bytes therefore costs one more call, which
        // answers SQL_NO_DATA.
        if (as_unsigned(buf.indicator) < kDataPerPiece) break;
    }
    return std::optional<std::string>(utf16_to_utf8(units));
}

Result<CellRow> read_row(SQLHSTMT statement, std::span<const ColumnDesc> columns) {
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

}  // namespace kestrune
