// Columns of Arrow batches read as parameter rows for the bulk writers: a C
// stream (ArrowArrayStream) taken from any producer of the Arrow stream
// interface, its batches converted a statement's worth at a time, value by
// value from the Arrow buffers. No Python here: the stream is read on the
// writer's own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/arrow_owner.h"
#include "core/row_source.h"
#include "errors/result.h"

namespace kestrune {

// A source of rows over an Arrow stream. Opening reads the schema; select()
// says which columns are written, in marker order, and checks their types.
class ColumnarRows final : public RowSource {
public:
    // `method` names the operation in messages ("executebatch", "merge()"). A
    // stream whose schema cannot be read, or is no struct of columns, is
    // Parameter "{method}: ...".
    static Result<std::unique_ptr<ColumnarRows>> open(OwnedArrowStream stream, std::string method);
    ~ColumnarRows() override;

    // The columns as the source names them.
    const std::vector<std::string>& names() const noexcept { return names_; }
    // Whether a column is one a pandas frame's schema lists as its index
    // (its metadata "pandas", "index_columns"): not data to write.
    bool is_pandas_index(std::size_t column) const noexcept { return pandas_index_[column]; }
    // The columns that are not a pandas index, in order.
    std::vector<std::size_t> data_columns() const;

    // The columns to write, in order. A column of a type no database column
    // can take is Parameter "{method}: la columna "x" es de un tipo de Arrow
    // que no se escribe: ..." and nothing is selected.
    Status select(std::vector<std::size_t> columns);

    // Whether any row is left, reading batches (and so calling the stream)
    // until one has rows or the stream ends; nothing is consumed.
    Result<bool> has_rows();

    std::size_t width() const noexcept override { return width_; }
    // Chunks span batches. A value that cannot be written (an unsigned 64-bit
    // integer above the signed range) makes a chunk of its own row that
    // carries the error; the rows around it go on as usual. The stream's own
    // failure is Interface "{method}: el origen de Arrow fallo: ...".
    Result<std::optional<SourceChunk>> next(uint64_t max_rows) override;

    struct Impl;

private:
    ColumnarRows();
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> names_;
    std::vector<bool> pandas_index_;
    std::size_t width_ = 0;
};

}  // namespace kestrune
