// Rows that are made while they are written: a source hands out chunks of
// parameter rows, one statement's worth at a time, so that a large input
// never exists as a whole list of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/param_value.h"
#include "errors/result.h"

namespace kestrune {

// Consecutive rows of a source. `values` holds `rows` × the source's width
// values, row after row, in the statement's marker order. A chunk with an
// `error` stands for rows that could not be made: it is reported like a
// statement that failed, at its first row, and never sent.
struct SourceChunk {
    uint64_t start = 0;  // the index of its first row in the whole source
    uint64_t rows = 0;
    std::vector<ParamValue> values;
    std::optional<EngineError> error;
};

class RowSource {
public:
    virtual ~RowSource() = default;
    // Values per row.
    virtual std::size_t width() const noexcept = 0;
    // The next chunk of at most `max_rows` rows (>= 1); nullopt at the end. A
    // failure of the source itself (its input failed) is the Result's error
    // and ends it.
    virtual Result<std::optional<SourceChunk>> next(uint64_t max_rows) = 0;
};

}  // namespace kestrune
