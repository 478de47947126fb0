/*
 * Finds the columns that identify a destination row by querying the catalog on the connection it
 * is given. The primary-key query runs first, and the row-identifier query runs only when the
 * first yields no usable name. Both queries share one parameter array of schema and table. name_of
 * filters each result row down to its first cell, and only when that cell is text.
 */
#include "tablesync/key_discovery.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "core/statement.h"

namespace kestrune {

namespace {

// The catalog row's name, or nothing when the row does not count (no column,
// or a first value that is NULL or bytes).
std::optional<std::string_view> name_of(const CellTable::RowRef& row) {
    if (row.empty() || row.cell(0).kind != CellValue::Kind::Text) return std::nullopt;
    return row.cell(0).data;
}

}  // namespace

Result<std::vector<std::string>> discover_primary_key(SQLHDBC connection, std::string_view schema,
                                                      std::string_view table) {
    const ParamValue params[] = {ParamValue::text(std::string(schema)), ParamValue::text(std::string(table))};
    std::vector<std::string> names;

    Result<QueryResult> primary = query_all_rows(connection, kPrimaryKeyQuery, params);
    if (!primary) return std::move(primary).error();
    // Primary-key names are kept exactly as they come, repeats included, and in the order the
    // query returns them.
    for (const CellTable::RowRef row : primary->rows) {
        if (std::optional<std::string_view> name = name_of(row)) names.emplace_back(*name);
    }
    // Any name at all from the primary key returns here, so the second query never runs for a
    // table with a declared primary key.
    if (!names.empty()) return names;

    Result<QueryResult> identifier = query_all_rows(connection, kRowIdentifierQuery, params);
    if (!identifier) return std::move(identifier).error();
    for (const CellTable::RowRef row : identifier->rows) {
        std::optional<std::string_view> name = name_of(row);
        // names is always empty on entry here, so the find only drops repeats within the
        // identifier rows: A, B, A gives [A, B].
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.emplace_back(*name);
    }
    return names;
}

Result<std::vector<std::string>> key_or_discovered(SQLHDBC connection, std::string_view schema,
                                                   std::string_view table,
                                                   std::optional<std::vector<std::string>> given) {
    if (given) return std::move(*given);
    return discover_primary_key(connection, schema, table);
}

}  // namespace kestrune
