#include "core/prepared_statement.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/utf16.h"
#include "core/call_watch.h"
#include "core/diagnostics.h"

namespace kestrune {

namespace {

// Unbinds and closes whatever an execution left on the statement, whatever
// happens to the caller's result; return codes are of no interest here.
struct ResetAfterExecution {
    SQLHSTMT statement;
    ~ResetAfterExecution() {
        KESTRUNE_ODBC(SQLFreeStmt, statement, static_cast<SQLUSMALLINT>(SQL_CLOSE));
        KESTRUNE_ODBC(SQLFreeStmt, statement, static_cast<SQLUSMALLINT>(SQL_RESET_PARAMS));
    }
};

}  // namespace

Result<PreparedStatement> PreparedStatement::prepare(SQLHDBC connection, std::string_view sql) {
    auto statement = allocate_statement(connection);
    if (!statement) return std::move(statement).error();
    std::u16string text = utf8_to_utf16(sql);
    const auto length = static_cast<SQLINTEGER>(
        std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<SQLINTEGER>::max())));
    const SQLRETURN rc =
        KESTRUNE_ODBC(SQLPrepareW, statement->get(), reinterpret_cast<SQLWCHAR*>(text.data()), length);
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement->get());
    return PreparedStatement(std::move(statement).value(), std::string(sql));
}

Result<std::optional<int64_t>> PreparedStatement::execute(std::span<const ParamValue> params) {
    const SQLHSTMT stmt = statement_.get();
    // Declared before the guard: released after the bindings are reset.
    Result<std::vector<BoundBuffer>> buffers = bind_parameters(stmt, params);
    ResetAfterExecution reset{stmt};
    if (!buffers) return std::move(buffers).error();
    if (Status admitted = CallWatch::admit(); !admitted) return std::move(admitted).error();
    const SQLRETURN rc = KESTRUNE_ODBC(SQLExecute, stmt);
    if (rc == SQL_NO_DATA) return std::optional<int64_t>(0);
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    return read_row_count(stmt);
}

Result<std::vector<std::optional<ColumnDesc>>> PreparedStatement::describe_parameters() const {
    SQLSMALLINT count = 0;
    const SQLRETURN rc = KESTRUNE_ODBC(SQLNumParams, statement_.get(), &count);
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement_.get());
    std::vector<std::optional<ColumnDesc>> params;
    for (SQLUSMALLINT number = 1; number <= static_cast<SQLUSMALLINT>(std::max<SQLSMALLINT>(count, 0));
         ++number) {
        SQLSMALLINT type = 0, digits = 0, nullable = SQL_NULLABLE_UNKNOWN;
        SQLULEN size = 0;
        // A driver may not describe markers at all (HYC00), or not this one:
        // its type is then unknown, which is no failure of the statement.
        const SQLRETURN described =
            KESTRUNE_ODBC(SQLDescribeParam, statement_.get(), number, &type, &size, &digits, &nullable);
        if (!odbc_succeeded(described)) {
            params.emplace_back();
            continue;
        }
        ColumnDesc desc;
        desc.data_type = type;
        desc.column_size = size;
        desc.decimal_digits = digits;
        desc.nullable = nullable == SQL_NULLABLE;
        params.emplace_back(std::move(desc));
    }
    return params;
}

}  // namespace kestrune
