// Reading a result into Arrow batches with ODBC's block fetch: columns bound
// to arrays of rows (column-wise, SQL_ATTR_ROW_ARRAY_SIZE), each value copied
// from those arrays into its batch's column; long values are read in pieces
// with SQLGetData. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow_batch.h"
#include "arrow/read_options.h"
#include "base/progress_count.h"
#include "core/block_fetch.h"
#include "core/column.h"
#include "core/param_value.h"
#include "core/statement.h"
#include "errors/result.h"

namespace kestrune {

// What the transit buffers (the arrays the driver writes into: two rowsets,
// one read while the next is fetched) may take together, and how many rows
// one fetch asks for at most.
inline constexpr std::size_t kArrowTransitBytes = kBlockFetchBytes;
inline constexpr std::size_t kArrowMaxRowsPerFetch = kMaxRowsPerFetch;
// A value wider than this (declared, in bytes as bound) is not bound but read
// in pieces, row by row; so are character and binary LOBs.
inline constexpr std::size_t kArrowMaxBoundValueBytes = kMaxBoundValueBytes;
// Rows of one batch of fetch_arrow's table, and the default of a stream's batch.
inline constexpr uint64_t kArrowBatchRows = 65536;
// A batch ends before any of its text or binary columns passes this many bytes,
// so that its 32-bit offsets hold it.
inline constexpr std::size_t kArrowMaxColumnBytes = 0x7fffffff;

struct ColumnarReadLimits {
    std::size_t transit_bytes = kArrowTransitBytes;
    std::size_t max_rows_per_fetch = kArrowMaxRowsPerFetch;
    std::size_t max_column_bytes = kArrowMaxColumnBytes;
};

// How one column is read and what it becomes.
struct ColumnPlan {
    ColumnarField field;
    ValueKind value_kind = ValueKind::Text;
    SQLSMALLINT c_type = SQL_C_WCHAR;  // the type it is bound or read as
    SQLLEN slot_bytes = 0;             // bytes per row in the transit array
    bool long_value = false;           // read in pieces with SQLGetData
};

// The plan of a column from its description; text is read as UTF-8 where the
// driver gives it so (DriverTraits).
ColumnPlan plan_column(const ColumnDesc& column, const DriverTraits& driver = {},
                       DecimalColumns decimals = DecimalColumns::Exact);

// An executed statement read as Arrow batches. Owns its statement and the
// memory bound to it; the statement is freed first (it is the last member),
// after the fetcher has stopped fetching ahead.
class ColumnarCursor {
public:
    ColumnarCursor() = default;
    ColumnarCursor(ColumnarCursor&&) noexcept = default;
    ColumnarCursor& operator=(ColumnarCursor&&) = delete;
    ~ColumnarCursor();

    SQLHSTMT statement() const noexcept { return statement_.get(); }
    const std::vector<ColumnarField>& fields() const noexcept { return fields_; }
    bool finished() const noexcept { return finished_; }
    // Rows read from the driver per fetch (1 when some column is read in pieces).
    std::size_t rows_per_fetch() const noexcept { return fetcher_.rows_per_fetch(); }

private:
    friend Result<ColumnarCursor> open_arrow_cursor(SQLHDBC, std::string_view, std::span<const ParamValue>,
                                                    const ColumnarReadOptions&, const ColumnarReadLimits&);
    friend Result<ColumnarBatch> fetch_arrow_batch(ColumnarCursor&, uint64_t);
    friend Result<ColumnarResult> fetch_arrow_result(ColumnarCursor&, uint64_t, ProgressCount*);

    // `whole`: every batch is read, one after another (the fetcher may read ahead past this one).
    Result<ColumnarBatch> read_batch(uint64_t max_rows, bool whole);

    std::vector<ColumnPlan> plans_;
    std::vector<ColumnarField> fields_;
    ColumnarReadLimits limits_;
    bool strip_ = true;
    RowsetWalk walk_;
    bool finished_ = false;
    std::vector<BoundBuffer> params_;
    BlockFetcher fetcher_;
    StatementHandle statement_;
};

// Runs the statement (as run_statement) and prepares its reading: the plan
// of every column, the transit arrays, the bindings.
Result<ColumnarCursor> open_arrow_cursor(SQLHDBC connection, std::string_view sql,
                                         std::span<const ParamValue> params,
                                         const ColumnarReadOptions& options,
                                         const ColumnarReadLimits& limits = {});

// Up to `max_rows` rows from where the last batch stopped; an empty batch at
// the end. A batch also ends early before a text or binary column passes
// max_column_bytes. A failure drops this batch's rows; the next batch starts
// after the row that failed.
Result<ColumnarBatch> fetch_arrow_batch(ColumnarCursor& cursor, uint64_t max_rows);

// Every remaining row, in batches of `batch_rows`, each counted in `progress`
// when there is one.
Result<ColumnarResult> fetch_arrow_result(ColumnarCursor& cursor, uint64_t batch_rows = kArrowBatchRows,
                                          ProgressCount* progress = nullptr);

}  // namespace kestrune
