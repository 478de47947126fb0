/*
 * Maps ODBC SQL type codes to conversion classes and reads result-column descriptions from a
 * statement. describe_columns asks the driver for the column count, then calls describe_column for
 * each 1-based ordinal and stops at the first failure. describe_column decodes the UTF-16 name to
 * UTF-8 and copies size, type, digits and nullability into a ColumnDesc. column_names copies the
 * names out in column order.
 */
#include "core/column.h"

#include <algorithm>

#include "base/utf16.h"
#include "core/diagnostics.h"

namespace kestrune {

// Any code not listed here, wide and narrow character types included, falls to Text, so an unknown
// driver type is still fetched as text.
ValueKind value_kind_of(int16_t sql_type) noexcept {
    switch (sql_type) {
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            return ValueKind::Decimal;
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_BIGINT:
        case SQL_TINYINT:
            return ValueKind::Integer;
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_DOUBLE:
            return ValueKind::Float;
        case SQL_BIT:
            return ValueKind::Bit;
        case SQL_TYPE_DATE:
            return ValueKind::Date;
        case SQL_TYPE_TIME:
            return ValueKind::Time;
        case SQL_TYPE_TIMESTAMP:
            return ValueKind::Timestamp;
        // -99, 31 and 32 are the codes Db2 drivers use for their character LOBs.
        case SQL_LONGVARCHAR:
        case -99:
        case 31:
        case 32:
            return ValueKind::Clob;
        // 30 is the Db2 BLOB code.
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
        case 30:
            return ValueKind::Binary;
        default:
            return ValueKind::Text;
    }
}

std::vector<std::string> column_names(std::span<const ColumnDesc> columns) {
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const ColumnDesc& c : columns) names.push_back(c.name);
    return names;
}

Result<ColumnDesc> describe_column(SQLHSTMT statement, SQLUSMALLINT column) {
    constexpr SQLSMALLINT kNameUnits = 256;
    // Zero-filled so that a name the driver leaves short still ends in a terminator inside the
    // buffer.
    SQLWCHAR name[kNameUnits] = {};
    SQLSMALLINT name_length = 0;
    SQLSMALLINT data_type = 0;
    SQLULEN column_size = 0;
    SQLSMALLINT decimal_digits = 0;
    SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
    const SQLRETURN rc = KESTRUNE_ODBC(SQLDescribeColW, statement, column, name, kNameUnits, &name_length,
                                       &data_type, &column_size, &decimal_digits, &nullable);
    // Diagnostics are read before any other call on the statement, since a later call would
    // replace them.
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement);
    // A driver reports the full length even when the name was cut to the
    // buffer; the buffer's last unit then holds its terminating zero, which is
    // not part of the name.
    const auto units = static_cast<std::size_t>(std::clamp<SQLSMALLINT>(name_length, 0, kNameUnits - 1));
    ColumnDesc desc;
    desc.name = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name), units));
    desc.column_size = static_cast<uint64_t>(column_size);
    desc.data_type = data_type;
    desc.decimal_digits = decimal_digits;
    // SQL_NO_NULLS and SQL_NULLABLE_UNKNOWN both give false, so false does not prove the column is
    // non-null.
    desc.nullable = nullable == SQL_NULLABLE;
    return desc;
}

Result<std::vector<ColumnDesc>> describe_columns(SQLHSTMT statement) {
    SQLSMALLINT count = 0;
    if (!odbc_succeeded(KESTRUNE_ODBC(SQLNumResultCols, statement, &count))) {
        return odbc_error(SQL_HANDLE_STMT, statement);
    }
    std::vector<ColumnDesc> columns;
    // A statement with no result set reports zero columns and gets an empty list without any
    // SQLDescribeColW call.
    if (count <= 0) return columns;
    columns.reserve(static_cast<std::size_t>(count));
    for (SQLSMALLINT i = 1; i <= count; ++i) {
        auto desc = describe_column(statement, static_cast<SQLUSMALLINT>(i));
        // The descriptions already read are dropped; the caller gets only the first error.
        if (!desc) return std::move(desc).error();
        columns.push_back(std::move(desc).value());
    }
    return columns;
}

}  // namespace kestrune
