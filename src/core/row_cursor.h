// RowCursor: an executed statement whose rows are read in batches.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block_rows.h"
#include "core/column.h"
#include "core/statement.h"
#include "errors/result.h"

namespace kestrune {

// Owns its statement handle and bound buffers; borrows the connection, which
// its holder keeps checked out for the cursor's whole life. Used by one thread
// at a time. Members are destroyed bottom-up, so releasing a cursor frees the
// statement first, then its rows' reader, the column descriptions and the
// bound memory.
class RowCursor {
public:
    RowCursor() = default;
    RowCursor(RowCursor&&) noexcept = default;
    // Frees this cursor's statement before its bound memory goes, as releasing does.
    RowCursor& operator=(RowCursor&& other) noexcept {
        if (this != &other) {
            statement_ = std::move(other.statement_);
            rows_ = std::move(other.rows_);
            columns_ = std::move(other.columns_);
            buffers_ = std::move(other.buffers_);
            finished_ = other.finished_;
        }
        return *this;
    }

    const std::vector<ColumnDesc>& columns() const noexcept { return columns_; }
    SQLHSTMT statement() const noexcept { return statement_.get(); }
    bool finished() const noexcept { return finished_; }

private:
    friend Result<RowCursor> open_cursor(SQLHDBC, std::string_view, std::span<const ParamValue>);
    friend Result<std::vector<CellRow>> fetch_batch(RowCursor&, uint64_t);

    std::vector<BoundBuffer> buffers_;
    std::vector<ColumnDesc> columns_;
    BlockRows rows_;
    StatementHandle statement_;
    bool finished_ = false;
};

// Allocates, binds, executes and describes. A statement without result columns
// still gives a cursor (with no columns). On failure nothing is left open.
Result<RowCursor> open_cursor(SQLHDBC connection, std::string_view sql, std::span<const ParamValue> params);

// Up to `max_rows` rows from where the last batch stopped. Empty without any
// driver call when max_rows is 0 or the cursor is finished; the first
// SQL_NO_DATA marks it finished. A failure drops this batch's rows and leaves
// the cursor unfinished, so a later call fetches again.
Result<std::vector<CellRow>> fetch_batch(RowCursor& cursor, uint64_t max_rows);

// Releases the cursor (statement freed first, then its buffers).
void drop_row_cursor(RowCursor&& cursor) noexcept;

}  // namespace kestrune
