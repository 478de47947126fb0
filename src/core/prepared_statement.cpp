#include "core/prepared_statement.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/utf16.h"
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
    const SQLRETURN rc = KESTRUNE_ODBC(SQLExecute, stmt);
    if (rc == SQL_NO_DATA) return std::optional<int64_t>(0);
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    return read_row_count(stmt);
}

}  // namespace kestrune
