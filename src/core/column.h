// Result columns and fetched values: what the driver says about a column, the
// conversion class of its type, and one fetched cell as plain data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/odbc_api.h"
#include "core/param_value.h"
#include "errors/result.h"

namespace kestrune {

struct ColumnDesc {
    std::string name;  // at most 256 UTF-16 units, decoded to UTF-8
    uint64_t column_size = 0;
    int16_t data_type = 0;  // ODBC SQL type code
    int16_t decimal_digits = 0;
    bool nullable = false;  // true only for SQL_NULLABLE

    friend bool operator==(const ColumnDesc&, const ColumnDesc&) = default;
};

// How a column's values become Python objects; decided by the SQL type alone.
enum class ValueKind : uint8_t {
    Decimal = 0,
    Integer = 1,
    Float = 2,
    Bit = 3,
    Date = 4,
    Time = 5,
    Timestamp = 6,
    Clob = 7,
    Binary = 8,
    Text = 9,
};

ValueKind value_kind_of(int16_t sql_type) noexcept;

// One fetched value: NULL, text (UTF-8) or bytes. Every value is fetched as one
// of these; typing happens only when it becomes a Python object.
class CellValue {
public:
    enum class Kind : uint8_t { Null, Text, Bytes };

    CellValue() noexcept = default;  // Null
    static CellValue null() noexcept { return {}; }
    static CellValue text(std::string utf8) {
        CellValue c;
        c.v_.emplace<1>(std::move(utf8));
        return c;
    }
    static CellValue bytes(Bytes b) {
        CellValue c;
        c.v_.emplace<2>(std::move(b));
        return c;
    }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    const std::string& as_text() const { return std::get<1>(v_); }
    const Bytes& as_bytes() const { return std::get<2>(v_); }

    friend bool operator==(const CellValue&, const CellValue&) = default;

private:
    std::variant<std::monostate, std::string, Bytes> v_;
};

// One fetched row: a cell per column, in column order.
using CellRow = std::vector<CellValue>;

// The column names, in order (copies).
std::vector<std::string> column_names(std::span<const ColumnDesc> columns);

// SQLNumResultCols, then describe_column for each column; a statement without
// result columns gives an empty list. The first failure is returned.
Result<std::vector<ColumnDesc>> describe_columns(SQLHSTMT statement);

// SQLDescribeColW of one column (1-based).
Result<ColumnDesc> describe_column(SQLHSTMT statement, SQLUSMALLINT column);

}  // namespace kestrune
