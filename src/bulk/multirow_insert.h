// The multi-row INSERT: a one-row `INSERT ... VALUES (?,...)` split into a
// prefix and a row group, and the statement for n rows built from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/param_value.h"
#include "errors/result.h"

namespace kestrune {

using BulkRows = std::vector<std::vector<ParamValue>>;

struct InsertParts {
    std::string prefix;  // up to and including the last VALUES, then one blank
    std::string group;   // "(...)", without white space around it
};

// Splits at the last VALUES in any letter case (a later one inside a literal or
// a comment wins). EngineError::Parameter when there is none, when what
// follows it is not one "(...)" (the group is not parsed further), or when that
// text ends inside a literal, a quoted name or a comment.
Result<InsertParts> split_insert_values(std::string_view sql);

// The prefix followed by n copies of the group joined by ",".
std::string render_multirow_insert(std::string_view prefix, std::string_view group, uint64_t n);

// Makes the statement text for n rows (n >= 1). Immutable and shared
// read-only by every worker of one run.
class StatementBuilder {
public:
    virtual ~StatementBuilder() = default;
    virtual std::string text(uint64_t n) const = 0;
    // The table rows that the statement for n rows wrote when it succeeded
    // but the driver could not count them (SQLRowCount failed), or -1 where
    // only the driver could know: such a statement's rows are counted as the
    // rows it carried only where that is certain.
    virtual int64_t rows_written(uint64_t n) const = 0;
};

using SharedBuilder = std::shared_ptr<const StatementBuilder>;

SharedBuilder build_multirow_insert_statement(std::string prefix, std::string group);

// The number of "?" markers in a row group, outside quoted literals,
// quoted identifiers and comments.
uint64_t count_markers(std::string_view group);

// Every row must carry exactly one value per marker of the group; otherwise
// the values would shift into the neighbouring rows of a multi-row statement.
// EngineError::Parameter naming the first row that does not.
Status check_row_widths(std::string_view group, const BulkRows& rows);

// The same for columns: `columns` values a row against the group's markers.
Status check_column_count(std::string_view group, std::size_t columns);

// The one-row statement `sql` split (split_insert_values), its group checked
// against the rows to write (check_row_widths) or against the columns of a
// row (check_column_count), and made a builder: every bulk write starts so.
Result<SharedBuilder> prepare_insert(std::string_view sql, const BulkRows& rows);
Result<SharedBuilder> prepare_insert(std::string_view sql, std::size_t columns);

}  // namespace kestrune
