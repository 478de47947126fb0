// Running one caller-written statement with positional parameters on a
// checked-out connection: the statement handle, parameter binding, execution,
// and the two one-shot operations (affected rows, all rows).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell_table.h"
#include "core/column.h"
#include "core/odbc_api.h"
#include "core/odbc_handle.h"
#include "core/param_value.h"
#include "errors/result.h"

namespace kestrune {

// A statement handle and the connection it was allocated on.
struct StatementRef {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLHDBC connection = SQL_NULL_HDBC;
    friend bool operator==(const StatementRef&, const StatementRef&) = default;
};

// Frees a statement handle; one that the driver will not free is left to its
// connection's disconnect (core/handle_release.h).
void free_statement(StatementRef handle) noexcept;

// Move-only owner of a statement handle; releasing it frees the handle.
class StatementHandle : public OdbcHandle<StatementRef, &free_statement> {
public:
    StatementHandle() noexcept = default;
    StatementHandle(SQLHSTMT statement, SQLHDBC connection) noexcept
        : OdbcHandle(StatementRef{statement, connection}) {}

    SQLHSTMT get() const noexcept { return OdbcHandle::get().statement; }
};

// SQLCancel on a statement; callable from another thread while a call runs
// on it (the driver then ends that call with HY008).
Result<void> cancel_statement(SQLHSTMT statement);

// SQLAllocHandle(SQL_HANDLE_STMT); a failure carries the connection's diagnostics.
Result<StatementHandle> allocate_statement(SQLHDBC connection);

// The memory bound to one parameter marker; it must outlive the statement's
// use of it. The driver keeps its addresses, so a buffer never moves: the
// list of buffers is made at its full size and only moved whole, which keeps
// every element in place (a short text sits inside the element itself).
struct BoundBuffer {
    BoundBuffer() = default;
    BoundBuffer(const BoundBuffer&) = delete;
    BoundBuffer& operator=(const BoundBuffer&) = delete;

    std::u16string text;
    Bytes bytes;
    SQLLEN indicator = 0;
    int64_t integer = 0;
    double real = 0;
};

// Binds params[k] to marker k + 1 as an input parameter:
//   Null  -> SQL_C_WCHAR / SQL_VARCHAR, size 1, no buffer, SQL_NULL_DATA
//   Text  -> SQL_C_WCHAR / SQL_VARCHAR, size max(units, 1), UTF-16 without terminator
//   Int   -> SQL_C_SBIGINT / SQL_BIGINT, size 20
//   Float -> SQL_C_DOUBLE / SQL_DOUBLE, size 15
//   Bytes -> SQL_C_BINARY / SQL_VARBINARY, size max(length, 1)
// On failure the buffers made so far are released; the caller frees the statement.
Result<std::vector<BoundBuffer>> bind_parameters(SQLHSTMT statement, std::span<const ParamValue> params);

// Parameter markers are numbered with 16 bits: more than 65535 parameters is
// EngineError::Parameter "demasiados parametros para una sentencia: N".
Status check_parameter_count(std::size_t count);

// SQLExecDirectW. Result: true when the driver answered SQL_NO_DATA (the
// statement ran and produced nothing, e.g. an UPDATE that matched no row).
// SQL_NEED_DATA and SQL_STILL_EXECUTING count as failures.
Result<bool> execute_direct(SQLHSTMT statement, std::string_view sql);

// An executed statement with the memory bound to it. Members are destroyed
// bottom-up: the handle is freed before the bound buffers are released.
struct ExecutedStatement {
    std::vector<BoundBuffer> buffers;
    StatementHandle statement;
    bool no_data = false;  // execute_direct's answer
};

// Allocates a statement on `connection`, binds `params` and executes `sql`.
// On failure everything made so far is released before the error returns.
Result<ExecutedStatement> run_statement(SQLHDBC connection, std::string_view sql,
                                        std::span<const ParamValue> params);

// The affected-row count of a statement that ran: SQLRowCount's answer, -1
// included (the driver does not know it). Empty when SQLRowCount itself
// failed: the statement's work stands, only its count is unknown.
std::optional<int64_t> read_row_count(SQLHSTMT statement);

// Runs the statement and returns the affected-row count: 0 after SQL_NO_DATA
// (without asking the driver), otherwise SQLRowCount unchanged (-1 included),
// and -1 when SQLRowCount fails: the statement ran, so its failure is no
// failure of the call.
Result<int64_t> execute_statement(SQLHDBC connection, std::string_view sql,
                                  std::span<const ParamValue> params);

// The rows in one table of cells (core/cell_table.h), one cell per column.
struct QueryResult {
    std::vector<ColumnDesc> columns;
    CellTable rows;
};

// Runs the statement and reads every row. A statement without a result set is
// still fetched from; the driver's answer (no data, or an error) decides.
Result<QueryResult> query_all_rows(SQLHDBC connection, std::string_view sql,
                                   std::span<const ParamValue> params);

}  // namespace kestrune
