// Column types as Db2 for i reports them, and the text a value takes in each type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "odbc.h"

namespace kdrv {

// How a stored value is shown to the application.
enum class Repr {
    Char,
    VarChar,
    Decimal,
    Integer,
    Float,
    Date,
    Time,
    Timestamp,
    Bool,
    Binary,
    VarBinary,
    Raw
};

struct ColumnType {
    SQLSMALLINT sql_type = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    Repr repr = Repr::VarChar;
};

// One stored value, as SQLite holds it.
struct Cell {
    enum Kind { Null, Int, Real, Text, Blob } kind = Null;
    int64_t i = 0;
    double d = 0;
    std::string s;  // text (UTF-8) or blob bytes
};

inline Cell text_cell(std::string s) {
    Cell c;
    c.kind = Cell::Text;
    c.s = std::move(s);
    return c;
}

inline Cell int_cell(int64_t v) {
    Cell c;
    c.kind = Cell::Int;
    c.i = v;
    return c;
}

// The type a declared column type stands for; nullopt for names Db2 would not know,
// in which case the type is inferred from the values (`type_from_value`).
std::optional<ColumnType> type_from_decl(std::string_view decl);
ColumnType type_from_value(const Cell& sample, bool all_fit_int32);

// The value as character data (UTF-8), the way the driver converts it to SQL_C_CHAR/WCHAR.
std::string cell_text(const ColumnType& t, const Cell& c, bool db2_timestamps);
// The value as binary data (SQL_C_BINARY).
std::string cell_bytes(const ColumnType& t, const Cell& c, bool db2_timestamps);
// Shortest decimal text that reads back as the same double.
std::string double_text(double d);
// How a negative zero is kept in SQLite, which would store it as 0 (it
// writes integral reals as integers): a blob no bound value makes, read
// back as "-0". NaN, which SQLite would make NULL, is kept as the text "NaN".
inline constexpr std::string_view kNegativeZeroBlob{"\0kdrv-0\0", 8};
// True for the SQL types of numbers (integers, decimals, floating point).
bool is_numeric_sql_type(SQLSMALLINT type);
// True when `s` is a number in the syntax Db2 accepts for a cast to a numeric type.
bool is_number_text(std::string_view s);
// The infinities and NaN as text a cast to a floating-point type takes ("inf",
// "infinity", "nan" in any letter case, with an optional sign; and the
// stand-in's own "Infinity"): the value in `d`.
bool special_double_text(std::string_view s, double& d);

}  // namespace kdrv
