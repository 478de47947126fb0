/*
 * Lists a stored procedure's parameters through SQLProcedureColumnsW and picks a value kind for
 * each. lookup_proc_params first escapes the schema and procedure names into literal patterns
 * using the driver's escape and runs the catalog call. It then fetches row by row, reusing one
 * RowReader. read_param_row reads six text cells per row, parses the numbers leniently and drops
 * rows whose direction is not IN, INOUT or OUT. proc_param_kind refines a Text kind by searching
 * the type name for CLOB or BLOB.
 */
#include "core/proc_catalog.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "base/number_text.h"
#include "base/unicode_text.h"
#include "base/utf16.h"
#include "core/diagnostics.h"
#include "core/row_reader.h"
#include "core/statement.h"
#include "core/table_catalog.h"

namespace kestrune {

namespace {

// Result columns of SQLProcedureColumns that the lookup reads.
constexpr SQLUSMALLINT kColumnName = 4;
constexpr SQLUSMALLINT kColumnType = 5;
constexpr SQLUSMALLINT kDataType = 6;
constexpr SQLUSMALLINT kTypeName = 7;
constexpr SQLUSMALLINT kColumnSize = 8;
constexpr SQLUSMALLINT kDecimalDigits = 10;

// A NULL cell, text that parse_int64_text rejects, or a number outside -32768..32767 such as 70000
// all give 0.
int16_t small_number(const std::optional<std::string>& text) noexcept {
    if (!text) return 0;
    const std::optional<int64_t> n = parse_int64_text(trim_white_space(*text));
    if (!n || *n < std::numeric_limits<int16_t>::min() || *n > std::numeric_limits<int16_t>::max()) return 0;
    return static_cast<int16_t>(*n);
}

uint64_t size_number(const std::optional<std::string>& text) noexcept {
    if (!text) return 0;
    std::string_view t = trim_white_space(*text);
    // One leading '+' is accepted. A '-' or a second sign fails the digit check below, and an
    // empty cell after trimming gives 0.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checks before multiplying that n*10+digit fits. For "18446744073709551616" the last step
        // has n=1844674407370955161, which exceeds (max-6)/10=1844674407370955160, so the result
        // is 0.
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

// Caps the length at 32767 UTF-16 units, so a longer name is passed truncated.
SQLSMALLINT pattern_length(const std::u16string& text) noexcept {
    return static_cast<SQLSMALLINT>(
        std::min<std::size_t>(text.size(), std::numeric_limits<SQLSMALLINT>::max()));
}

// Reads the current catalog row; nullopt for rows that are no parameter.
Result<std::optional<ProcParam>> read_param_row(RowReader& reader, SQLHSTMT statement) {
    // cells[i] holds the text of columns[i]: name, direction, data type, type name, size and
    // digits.
    std::optional<std::string> cells[6];
    const SQLUSMALLINT columns[6] = {kColumnName, kColumnType, kDataType,
                                     kTypeName,   kColumnSize, kDecimalDigits};
    // Columns are read in ascending number order, as ODBC requires of SQLGetData on unbound
    // columns.
    for (int i = 0; i < 6; ++i) {
        auto cell = reader.read_text_column(statement, columns[i]);
        if (!cell) return std::move(cell).error();
        cells[i] = std::move(cell).value();
    }
    const int16_t direction = small_number(cells[1]);
    // A NULL or unreadable COLUMN_TYPE parses to 0 and is dropped along with result-column and
    // return-value rows.
    if (direction != kParamIn && direction != kParamInOut && direction != kParamOut) {
        return std::optional<ProcParam>();
    }
    ProcParam param;
    param.name = cells[0].value_or(std::string());
    param.direction = static_cast<uint16_t>(direction);
    param.data_type = small_number(cells[2]);
    param.type_name = cells[3].value_or(std::string());
    param.column_size = size_number(cells[4]);
    param.decimal_digits = small_number(cells[5]);
    return std::optional<ProcParam>(std::move(param));
}

bool contains_ascii_upper(std::string_view text, std::string_view word) noexcept {
    // Only text is upper-cased, so word must already be upper case.
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < word.size() && match; ++k) {
            char c = text[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            match = c == word[k];
        }
        if (match) return true;
    }
    return false;
}

}  // namespace

Result<std::vector<ProcParam>> lookup_proc_params(SQLHDBC connection, std::string_view schema,
                                                  std::string_view proc) {
    auto allocated = allocate_statement(connection);
    if (!allocated) return std::move(allocated).error();
    // The handle is owned here and freed on every return path, including the error returns inside
    // the fetch loop.
    const StatementHandle statement = std::move(allocated).value();
    const SQLHSTMT stmt = statement.get();
    const std::string escape = search_pattern_escape(connection);
    std::u16string schema_w = utf8_to_utf16(literal_catalog_pattern(schema, escape));
    std::u16string proc_w = utf8_to_utf16(literal_catalog_pattern(proc, escape));
    // The null catalog and the null column name with length 0 leave both unrestricted, so every
    // column of every matching procedure comes back.
    const SQLRETURN rc = KESTRUNE_ODBC(SQLProcedureColumnsW, stmt, nullptr, SQLSMALLINT{0},
                                       reinterpret_cast<SQLWCHAR*>(schema_w.data()), pattern_length(schema_w),
                                       reinterpret_cast<SQLWCHAR*>(proc_w.data()), pattern_length(proc_w),
                                       nullptr, SQLSMALLINT{0});
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    std::vector<ProcParam> params;
    RowReader reader;
    for (;;) {
        const SQLRETURN fetched = KESTRUNE_ODBC(SQLFetch, stmt);
        // SQL_NO_DATA is the normal end. A failed fetch or read returns the error and discards the
        // parameters gathered so far.
        if (fetched == SQL_NO_DATA) break;
        if (!odbc_succeeded(fetched)) return odbc_error(SQL_HANDLE_STMT, stmt);
        auto row = read_param_row(reader, stmt);
        if (!row) return std::move(row).error();
        if (*row) params.push_back(std::move(**row));
    }
    return params;
}

// A Text parameter typed "NCLOB" holds "CLOB" and becomes Clob. CLOB is tested first, so a name
// holding both words is Clob; non-Text kinds pass through unchanged.
ValueKind proc_param_kind(const ProcParam& param) noexcept {
    const ValueKind kind = value_kind_of(param.data_type);
    if (kind != ValueKind::Text) return kind;
    if (contains_ascii_upper(param.type_name, "CLOB")) return ValueKind::Clob;
    if (contains_ascii_upper(param.type_name, "BLOB")) return ValueKind::Binary;
    return kind;
}

}  // namespace kestrune
