/*
 * Holds the life of one ODBC statement from allocation to execution. allocate_statement enrolls
 * each handle with CallWatch, and free_statement withdraws it. bind_parameters fills a fixed-size
 * vector of BoundBuffer that the driver keeps pointing into, and execute_direct sends the SQL as
 * UTF-16. run_statement chains those three and returns the handle together with its buffers.
 * execute_statement builds on it to produce a row count, and query_all_rows builds on it to
 * produce a table of cells. A failure returns the diagnostics of the handle that failed.
 */
#include "core/statement.h"

#include <algorithm>
#include <limits>

#include "base/utf16.h"
#include "core/block_rows.h"
#include "core/call_watch.h"
#include "core/diagnostics.h"
#include "core/handle_release.h"
#include "runtime/process_exit.h"

namespace kestrune {

void free_statement(StatementRef handle) noexcept {
    CallWatch::withdraw(handle.statement);
    // The handle is withdrawn from CallWatch before the free is tried, whatever the free's
    // outcome; the connection is noted only when the free fails.
    if (!free_statement_handle(handle.statement)) note_statement_left_open(handle.connection);
}

Result<void> cancel_statement(SQLHSTMT statement) {
    if (!odbc_succeeded(KESTRUNE_ODBC(SQLCancel, statement))) return odbc_error(SQL_HANDLE_STMT, statement);
    return {};
}

Result<StatementHandle> allocate_statement(SQLHDBC connection) {
    SQLHANDLE handle = SQL_NULL_HANDLE;
    if (!odbc_succeeded(KESTRUNE_ODBC(SQLAllocHandle, SQL_HANDLE_STMT, connection, &handle))) {
        // There is no statement handle to carry diagnostics yet, so the error is read from the
        // connection.
        return odbc_error(SQL_HANDLE_DBC, connection);
    }
    // The handle is owned before it is enrolled, so a refused enrollment still frees it when owned
    // goes out of scope.
    StatementHandle owned(handle, connection);
    // A statement of a call whose limit has expired is not started.
    if (Status watched = CallWatch::enroll(handle); !watched) return std::move(watched).error();
    return owned;
}

namespace {

// This is the column size for text and bytes. It gives 1 instead of 0 for an empty value (n = 0
// gives 1, n = 7 gives 7), while the indicator still holds the true length.
SQLULEN at_least_one(std::size_t n) noexcept { return static_cast<SQLULEN>(std::max<std::size_t>(n, 1)); }

// Fills `buf` for `value` and binds it to `marker`.
SQLRETURN bind_one(SQLHSTMT statement, SQLUSMALLINT marker, const ParamValue& value, BoundBuffer& buf) {
    switch (value.kind()) {
        case ParamValue::Kind::Null:
            // Typed as one character of wide text: every driver accepts a NULL of that type.
            buf.indicator = SQL_NULL_DATA;
            return KESTRUNE_ODBC(SQLBindParameter, statement, marker, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                 SQL_VARCHAR, SQLULEN{1}, SQLSMALLINT{0}, SQLPOINTER{nullptr}, SQLLEN{0},
                                 &buf.indicator);
        case ParamValue::Kind::Text: {
            buf.text = utf8_to_utf16(value.as_text());
            // The indicator is a byte length, not a count of UTF-16 units: 3 units give 6, and no
            // terminator is counted.
            const auto bytes = static_cast<SQLLEN>(buf.text.size() * sizeof(char16_t));
            buf.indicator = bytes;
            return KESTRUNE_ODBC(SQLBindParameter, statement, marker, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                 SQL_VARCHAR, at_least_one(buf.text.size()), SQLSMALLINT{0},
                                 static_cast<SQLPOINTER>(buf.text.data()), bytes, &buf.indicator);
        }
        case ParamValue::Kind::Int:
            buf.integer = value.as_int();
            buf.indicator = sizeof(int64_t);
            return KESTRUNE_ODBC(SQLBindParameter, statement, marker, SQL_PARAM_INPUT, SQL_C_SBIGINT,
                                 SQL_BIGINT, SQLULEN{20}, SQLSMALLINT{0},
                                 static_cast<SQLPOINTER>(&buf.integer), SQLLEN{sizeof(int64_t)},
                                 &buf.indicator);
        case ParamValue::Kind::Float:
            buf.real = value.as_float();
            buf.indicator = sizeof(double);
            return KESTRUNE_ODBC(SQLBindParameter, statement, marker, SQL_PARAM_INPUT, SQL_C_DOUBLE,
                                 SQL_DOUBLE, SQLULEN{15}, SQLSMALLINT{0}, static_cast<SQLPOINTER>(&buf.real),
                                 SQLLEN{sizeof(double)}, &buf.indicator);
        case ParamValue::Kind::Bytes: {
            buf.bytes = value.as_bytes();
            // An empty vector may have a null data(), and drivers (psqlODBC) read a null
            // value pointer as a NULL parameter: give the empty value a real address.
            buf.bytes.reserve(1);
            const auto n = static_cast<SQLLEN>(buf.bytes.size());
            buf.indicator = n;
            return KESTRUNE_ODBC(SQLBindParameter, statement, marker, SQL_PARAM_INPUT, SQL_C_BINARY,
                                 SQL_VARBINARY, at_least_one(buf.bytes.size()), SQLSMALLINT{0},
                                 static_cast<SQLPOINTER>(buf.bytes.data()), n, &buf.indicator);
        }
    }
    // This is reached only for a kind outside the switch; the caller treats SQL_ERROR like any
    // failed bind.
    return SQL_ERROR;
}

}  // namespace

Status check_parameter_count(std::size_t count) {
    // Markers are SQLUSMALLINT, so the last usable marker is 65535; a count of 65536 would need a
    // marker number that wraps to 0.
    if (count > std::numeric_limits<SQLUSMALLINT>::max()) {
        return EngineError::parameter("demasiados parametros para una sentencia: " + std::to_string(count));
    }
    return {};
}

Result<std::vector<BoundBuffer>> bind_parameters(SQLHSTMT statement, std::span<const ParamValue> params) {
    if (Status counted = check_parameter_count(params.size()); !counted) return std::move(counted).error();
    // The vector is sized once here and never resized, so each address given to the driver in
    // bind_one stays put when the vector is moved out.
    std::vector<BoundBuffer> buffers(params.size());
    // From the last marker down: a driver that grows its parameter table to the
    // highest marker bound so far (psqlODBC) then grows it once, not once per
    // marker, which costs more than the binding itself for multi-row statements.
    // One driver-call scope for all of them: a multi-row statement binds
    // thousands, and each call's own scope would touch the counts every
    // thread shares.
    DriverCall calls;
    // k-- > 0 walks k from size - 1 down to 0 without unsigned underflow: with 3 parameters,
    // markers 3, 2 and 1 are bound in that order.
    for (std::size_t k = params.size(); k-- > 0;) {
        const SQLRETURN rc = bind_one(statement, static_cast<SQLUSMALLINT>(k + 1), params[k], buffers[k]);
        // A failed bind returns at once; buffers goes out of scope with the markers bound so far
        // still pointing into it.
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement);
    }
    return buffers;
}

Result<bool> execute_direct(SQLHSTMT statement, std::string_view sql) {
    if (Status admitted = CallWatch::admit(); !admitted) return std::move(admitted).error();
    std::u16string text = utf8_to_utf16(sql);
    // SQLExecDirectW takes an SQLINTEGER length, so a longer text is clamped to its maximum
    // instead of wrapping to a negative length.
    const auto length = static_cast<SQLINTEGER>(
        std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<SQLINTEGER>::max())));
    const SQLRETURN rc =
        KESTRUNE_ODBC(SQLExecDirectW, statement, reinterpret_cast<SQLWCHAR*>(text.data()), length);
    // SQL_NO_DATA is tested before odbc_succeeded, because here it is a completed run that
    // produced nothing, not an error.
    if (rc == SQL_NO_DATA) return true;
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement);
    return false;
}

Result<ExecutedStatement> run_statement(SQLHDBC connection, std::string_view sql,
                                        std::span<const ParamValue> params) {
    auto statement = allocate_statement(connection);
    if (!statement) return std::move(statement).error();
    // The handle and its buffers travel in one ExecutedStatement. On an early return, run is
    // destroyed, and the statement is freed before the buffers are released.
    ExecutedStatement run;
    run.statement = std::move(statement).value();
    auto bound = bind_parameters(run.statement.get(), params);
    if (!bound) return std::move(bound).error();
    run.buffers = std::move(bound).value();
    auto no_data = execute_direct(run.statement.get(), sql);
    if (!no_data) return std::move(no_data).error();
    run.no_data = *no_data;
    return run;
}

Result<int64_t> execute_statement(SQLHDBC connection, std::string_view sql,
                                  std::span<const ParamValue> params) {
    auto run = run_statement(connection, sql, params);
    if (!run) return std::move(run).error();
    // After SQL_NO_DATA, SQLRowCount is not called at all.
    if (run->no_data) return int64_t{0};
    // A failed SQLRowCount becomes -1, the same value a driver reports when it does not know the
    // count.
    return read_row_count(run->statement.get()).value_or(-1);
}

std::optional<int64_t> read_row_count(SQLHSTMT statement) {
    SQLLEN count = 0;
    if (!odbc_succeeded(KESTRUNE_ODBC(SQLRowCount, statement, &count))) return std::nullopt;
    return static_cast<int64_t>(count);
}

Result<QueryResult> query_all_rows(SQLHDBC connection, std::string_view sql,
                                   std::span<const ParamValue> params) {
    auto run = run_statement(connection, sql, params);
    if (!run) return std::move(run).error();
    const SQLHSTMT stmt = run->statement.get();
    auto columns = describe_columns(stmt);
    if (!columns) return std::move(columns).error();
    QueryResult result;
    result.columns = std::move(columns).value();
    // The table is sized to the described column count, so every appended row has one cell per
    // column.
    result.rows = CellTable(result.columns.size());
    // Destroyed before the statement is freed.
    BlockRows rows(connection, stmt, result.columns);
    // kAllRows reads until the fetch ends. A read error drops the partly filled table and returns
    // only the error.
    if (auto read = rows.read_into(result.rows, BlockFetcher::kAllRows); !read)
        return std::move(read).error();
    return result;
}

}  // namespace kestrune
