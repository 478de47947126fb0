#include "tablesync/key_discovery.h"

#include <algorithm>

#include "core/statement.h"

namespace kestrune {

namespace {

// The catalog row's name, or null when the row does not count (no column, or
// a first value that is NULL or bytes).
const std::string* name_of(const CellRow& row) {
    if (row.empty() || row.front().kind() != CellValue::Kind::Text) return nullptr;
    return &row.front().as_text();
}

}  // namespace

Result<std::vector<std::string>> discover_primary_key(SQLHDBC connection, std::string_view schema,
                                                      std::string_view table) {
    const ParamValue params[] = {ParamValue::text(std::string(schema)), ParamValue::text(std::string(table))};
    std::vector<std::string> names;

    Result<QueryResult> primary = query_all_rows(connection, kPrimaryKeyQuery, params);
    if (!primary) return std::move(primary).error();
    for (const CellRow& row : primary->rows) {
        if (const std::string* name = name_of(row)) names.push_back(*name);
    }
    if (!names.empty()) return names;

    Result<QueryResult> identifier = query_all_rows(connection, kRowIdentifierQuery, params);
    if (!identifier) return std::move(identifier).error();
    for (const CellRow& row : identifier->rows) {
        const std::string* name = name_of(row);
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
    }
    return names;
}

}  // namespace kestrune
