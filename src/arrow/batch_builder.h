// One Arrow batch built from rows of block fetch's rowsets, a column at a
// time: each value checked and copied as the row path would read it. No
// statement here: whoever fetches hands the rowsets over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arrow/arrow_batch.h"
#include "core/block_fetch.h"
#include "core/rowset_cells.h"
#include "errors/result.h"

namespace kestrune {

// A failure while rows were appended: the first failing value, in row order.
struct RowFailure {
    std::size_t row;
    EngineError error;
};

class BatchBuilder {
public:
    // A batch of `fields` (which outlive the builder), each column's buffers
    // reserved for `reserve_rows` rows. A text or binary column holds at most
    // `max_column_bytes`; `strip_char_padding` drops trailing blanks of text.
    BatchBuilder(std::span<const ColumnarField> fields, std::size_t max_column_bytes, bool strip_char_padding,
                 uint64_t reserve_rows);

    int64_t rows() const noexcept { return rows_; }
    ColumnarBatch finish() { return ColumnarBatch(rows_, std::move(cols_)); }

    // How many of the rows [begin, end) this batch takes before one of its
    // text or binary columns could pass max_column_bytes (three UTF-8 bytes
    // counted for each UTF-16 unit until converted). A batch's first row is
    // taken unless it alone is over the limit, which fails.
    std::optional<RowFailure> rows_that_fit(const Rowset& set, std::size_t begin, std::size_t& end) const;

    // Appends the rows [begin, end) column by column. On failure the batch is
    // not to be used; the failure is the first in row order (then column
    // order), as the row path meets it.
    std::optional<RowFailure> append(const Rowset& set, std::size_t begin, std::size_t end);

    // The error of a row the driver failed to give: a date or timestamp of it
    // that the row path refuses (read again as text), else the driver's.
    EngineError failed_row_error(const Rowset& set, const FailedRow& failed) const;

private:
    void reserve_text(const Rowset& set, std::size_t begin, std::size_t end);
    template <class Value>
    std::optional<RowFailure> each_cell(std::size_t i, const Rowset& set, std::size_t begin, std::size_t end,
                                        Value value);
    std::optional<RowFailure> append_column(std::size_t i, const Rowset& set, std::size_t begin,
                                            std::size_t end);
    template <class T>
    std::optional<RowFailure> integers(std::size_t i, const Rowset& set, std::size_t begin, std::size_t end,
                                       unsigned char* out);
    std::optional<EngineError> append_text(ColumnData& col, const ColumnarField& field,
                                           const RowsetCell& cell);
    EngineError too_long(const ColumnarField& field) const;

    std::span<const ColumnarField> fields_;
    std::size_t max_column_bytes_;
    bool strip_;
    std::vector<ColumnData> cols_;
    uint64_t reserve_rows_;
    int64_t rows_ = 0;
};

}  // namespace kestrune
