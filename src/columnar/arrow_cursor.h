// Reading a result into Arrow batches with ODBC's block fetch: columns bound
// to arrays of rows (column-wise, SQL_ATTR_ROW_ARRAY_SIZE), each value copied
// from those arrays into its batch's column; long values are read in pieces
// with SQLGetData. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/arrow_batch.h"
#include "core/column.h"
#include "core/param_value.h"
#include "core/row_reader.h"
#include "core/statement.h"
#include "errors/result.h"

namespace kestrune {

// What the transit buffers of one fetch (the arrays the driver writes into)
// may take, and how many rows one fetch asks for at most.
inline constexpr std::size_t kArrowTransitBytes = std::size_t{8} << 20;
inline constexpr std::size_t kArrowMaxRowsPerFetch = 4096;
// A value wider than this (declared, in bytes once read as UTF-16) is not bound
// but read in pieces, row by row; so are character and binary LOBs.
inline constexpr std::size_t kArrowMaxBoundValueBytes = 65536;
// Rows of one batch of fetch_arrow's table, and the default of a stream's batch.
inline constexpr uint64_t kArrowBatchRows = 65536;
// A batch ends before any of its text or binary columns passes this many bytes,
// so that its 32-bit offsets hold it.
inline constexpr std::size_t kArrowMaxColumnBytes = 0x7fffffff;

struct ArrowReadLimits {
    std::size_t transit_bytes = kArrowTransitBytes;
    std::size_t max_rows_per_fetch = kArrowMaxRowsPerFetch;
    std::size_t max_column_bytes = kArrowMaxColumnBytes;
};

// How one column is read and what it becomes.
struct ColumnPlan {
    ArrowField field;
    ValueKind value_kind = ValueKind::Text;
    SQLSMALLINT c_type = SQL_C_WCHAR;  // the type it is bound or read as
    SQLLEN slot_bytes = 0;             // bytes per row in the transit array
    bool long_value = false;           // read in pieces with SQLGetData
};

// The plan of a column from its description. strip_char_padding: trailing
// white space of text goes, as on the row path.
ColumnPlan plan_column(const ColumnDesc& column);

// An executed statement read as Arrow batches. Owns its statement and the
// memory bound to it; members go bottom-up, the statement first.
class ArrowCursor {
public:
    ArrowCursor() = default;
    ArrowCursor(ArrowCursor&&) noexcept = default;
    ArrowCursor& operator=(ArrowCursor&&) = delete;

    SQLHSTMT statement() const noexcept { return statement_.get(); }
    const std::vector<ArrowField>& fields() const noexcept { return fields_; }
    bool finished() const noexcept { return finished_ && staged_next_ == staged_rows_; }
    // Rows read from the driver per fetch (1 when some column is read in pieces).
    std::size_t rows_per_fetch() const noexcept { return rowset_; }

private:
    friend Result<ArrowCursor> open_arrow_cursor(SQLHDBC, std::string_view, std::span<const ParamValue>, bool,
                                                 const ArrowReadLimits&);
    friend Result<ArrowBatch> fetch_arrow_batch(ArrowCursor&, uint64_t);
    friend class ArrowBatchReader;

    struct Transit {
        std::unique_ptr<unsigned char[]> values;
        std::unique_ptr<SQLLEN[]> indicators;
        // A value read in pieces (row by row, or again after a truncated
        // bound read): its bytes and whether it was NULL.
        std::string piece_value;
        bool piece_null = false;
        // The row of the current rowset whose bound value piece_value holds
        // again (none: SIZE_MAX); each such value is read again once.
        std::size_t piece_row = SIZE_MAX;
    };

    Status bind_all();
    Status fetch_rowset();
    Status read_row_values();  // unbound mode: the one row's values

    std::vector<ColumnPlan> plans_;
    std::vector<ArrowField> fields_;
    std::vector<Transit> transit_;
    RowReader reader_;
    // On the heap, as every bound address: the cursor itself moves.
    std::unique_ptr<SQLULEN> fetched_ = std::make_unique<SQLULEN>(0);
    std::unique_ptr<SQLUSMALLINT[]> row_status_;
    ArrowReadLimits limits_;
    std::size_t rowset_ = 1;
    bool bound_ = false;
    bool strip_ = true;
    std::size_t staged_rows_ = 0;  // rows of the current rowset
    std::size_t staged_next_ = 0;  // the first of them not yet in a batch
    bool finished_ = false;
    std::vector<BoundBuffer> params_;
    StatementHandle statement_;
};

// Runs the statement (as run_statement) and prepares its reading: the plan
// of every column, the transit arrays, the bindings.
Result<ArrowCursor> open_arrow_cursor(SQLHDBC connection, std::string_view sql,
                                      std::span<const ParamValue> params, bool strip_char_padding,
                                      const ArrowReadLimits& limits = {});

// Up to `max_rows` rows from where the last batch stopped; an empty batch at
// the end. A batch also ends early before a text or binary column passes
// max_column_bytes. A failure drops this batch's rows.
Result<ArrowBatch> fetch_arrow_batch(ArrowCursor& cursor, uint64_t max_rows);

// Every remaining row, in batches of `batch_rows`.
Result<ArrowResult> fetch_arrow_result(ArrowCursor& cursor, uint64_t batch_rows = kArrowBatchRows);

}  // namespace kestrune
