#include "core/row_cursor.h"

#include <algorithm>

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
    cursor.rows_ = BlockRows(connection, cursor.statement_.get(), cursor.columns_);
    return cursor;
}

Result<std::vector<CellRow>> fetch_batch(RowCursor& cursor, uint64_t max_rows) {
    std::vector<CellRow> rows;
    if (max_rows == 0 || cursor.finished_) return rows;
    rows.reserve(static_cast<std::size_t>(std::min(max_rows, kMaxReservedRows)));
    auto end = cursor.rows_.read_into(rows, max_rows);
    if (!end) return std::move(end).error();
    cursor.finished_ = *end;
    return rows;
}

void drop_row_cursor(RowCursor&& cursor) noexcept { RowCursor released = std::move(cursor); }

}  // namespace kestrune
