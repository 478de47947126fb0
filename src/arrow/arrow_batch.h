// A result's rows as Arrow columns: the type of each column and the buffers
// of one batch, kept in plain C++ memory and handed out as C data interface
// arrays that share it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "arrow/arrow_kind.h"
#include "errors/result.h"

namespace kestrune {

// One column of the result as Arrow sees it.
struct ColumnarField {
    std::string name;
    ColumnarKind kind = ColumnarKind::Utf8;
    int32_t precision = 0;  // decimals only
    int32_t scale = 0;
    // Text whose trailing blanks are kept even where padding is stripped (a
    // varying column read for a client that wants values as stored).
    bool keep_trailing_blanks = false;
};

// The buffers of one column of one batch. `validity` has a bit per row (1:
// a value) and is left out of the export when no row is NULL; `values` holds
// the fixed-width values (bits for Bool), `offsets` and `data` the variable
// ones (Utf8, Binary).
struct ColumnData {
    std::vector<uint8_t> validity;
    int64_t null_count = 0;
    std::vector<uint8_t> values;
    std::vector<int32_t> offsets;
    std::string data;
};

// One batch: its row count and a ColumnData per field. Immutable once made:
// every export shares it.
class ColumnarBatch {
public:
    ColumnarBatch() = default;
    ColumnarBatch(int64_t rows, std::vector<ColumnData> columns);

    int64_t rows() const noexcept { return data_ ? data_->rows : 0; }
    bool empty() const noexcept { return rows() == 0; }
    std::span<const ColumnData> columns() const noexcept;

    // The rows as a struct array of `fields`, in `out` (which the caller
    // releases); its buffers point into this batch and keep it alive. On a
    // failure `out` is left released.
    Status export_to(std::span<const ColumnarField> fields, ArrowArray* out) const;

private:
    struct Data {
        int64_t rows = 0;
        std::vector<ColumnData> columns;
    };
    std::shared_ptr<const Data> data_;
};

// A whole result: its fields and its batches, in order.
struct ColumnarResult {
    std::vector<ColumnarField> fields;
    std::vector<ColumnarBatch> batches;

    int64_t rows() const noexcept;
};

// The struct schema of `fields` (every child nullable), in `out` (left
// released on a failure).
Status export_schema(std::span<const ColumnarField> fields, ArrowSchema* out);

// A stream over the batches (each exported as export_to does), in `out`
// (left released on a failure).
Status export_stream(std::shared_ptr<const ColumnarResult> result, ArrowArrayStream* out);

}  // namespace kestrune
