#include "core/row_cursor.h"

#include <algorithm>

#include "core/diagnostics.h"
#include "core/row_reader.h"

namespace kestrune {

namespace {

// Room reserved up front for a batch. The caller's batch size is not trusted
// for the reservation: a huge size would fail the allocation before a single
// row exists. Larger batches grow as rows arrive.
constexpr uint64_t kMaxReservedRows = 65536;

}  // namespace

Result<RowCursor> open_cursor(SQLHDBC connection, std::string_view sql, std::span<const ParamValue> params) {
    auto run = run_statement(connection, sql, params);
    if (!run) return std::move(run).error();
    auto columns = describe_columns(run->statement.get());
    if (!columns) return std::move(columns).error();
    RowCursor cursor;
    cursor.buffers_ = std::move(run->buffers);
    cursor.statement_ = std::move(run->statement);
    cursor.columns_ = std::move(columns).value();
    return cursor;
}

Result<std::vector<CellRow>> fetch_batch(RowCursor& cursor, uint64_t max_rows) {
    std::vector<CellRow> rows;
    if (max_rows == 0 || cursor.finished_) return rows;
    rows.reserve(static_cast<std::size_t>(std::min(max_rows, kMaxReservedRows)));
    const SQLHSTMT stmt = cursor.statement_.get();
    RowReader reader;
    for (uint64_t i = 0; i < max_rows; ++i) {
        const SQLRETURN rc = KESTRUNE_ODBC(SQLFetch, stmt);
        if (rc == SQL_NO_DATA) {
            cursor.finished_ = true;
            break;
        }
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
        auto row = reader.read_row(stmt, cursor.columns_);
        if (!row) return std::move(row).error();
        rows.push_back(std::move(row).value());
    }
    return rows;
}

void drop_row_cursor(RowCursor&& cursor) noexcept { RowCursor released = std::move(cursor); }

}  // namespace kestrune
