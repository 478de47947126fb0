// A statement prepared once on a connection and executed any number of times
// with fresh parameter values: the server parses and plans it once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "core/param_value.h"
#include "core/statement.h"
#include "errors/result.h"

namespace kestrune {

class PreparedStatement {
public:
    // SQLAllocHandle and SQLPrepareW; a failure carries the driver's diagnostics
    // (a server may refuse a statement as too long already here).
    static Result<PreparedStatement> prepare(SQLHDBC connection, std::string_view sql);

    // Binds `params` to the markers, executes, and returns the affected-row
    // count: 0 after SQL_NO_DATA, else read_row_count's (empty when the count
    // could not be read: the statement ran all the same). The bindings are
    // reset before the bound memory is released, so the statement never
    // points at freed buffers.
    Result<std::optional<int64_t>> execute(std::span<const ParamValue> params);

    const std::string& text() const noexcept { return text_; }
    // What the driver tells of each marker (SQLNumParams, SQLDescribeParam),
    // as a column of that type would be described (no name); nothing for a
    // marker whose type it cannot tell. A failed SQLNumParams is the error.
    Result<std::vector<std::optional<ColumnDesc>>> describe_parameters() const;

    // The prepared handle, for describing its result before it runs.
    SQLHSTMT handle() const noexcept { return statement_.get(); }

private:
    PreparedStatement(StatementHandle statement, std::string text) noexcept
        : statement_(std::move(statement)), text_(std::move(text)) {}

    StatementHandle statement_;
    std::string text_;
};

}  // namespace kestrune
