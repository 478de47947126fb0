// Which columns identify a row of a destination table, read from the Db2 for i
// catalog: the primary key, else the best row identifier, else none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/odbc_api.h"
#include "errors/result.h"

namespace kestrune {

// The primary-key constraint's columns in key order.
inline constexpr std::string_view kPrimaryKeyQuery =
    "SELECT kc.COLUMN_NAME FROM QSYS2.SYSCST c JOIN QSYS2.SYSKEYCST kc ON c.CONSTRAINT_NAME = "
    "kc.CONSTRAINT_NAME "
    "AND c.TABLE_SCHEMA = kc.TABLE_SCHEMA WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? AND "
    "c.CONSTRAINT_TYPE = "
    "'PRIMARY KEY' ORDER BY kc.ORDINAL_POSITION";

// The columns that identify a row uniquely (a unique index, for instance).
inline constexpr std::string_view kRowIdentifierQuery =
    "SELECT COLUMN_NAME FROM SYSIBM.SQLSPECIALCOLUMNS WHERE TABLE_SCHEM = ? AND TABLE_NAME = ?";

// Runs the primary-key query with (schema, table) as parameters, exactly as
// given; when it yields no name, the row-identifier query, whose names are
// kept once each in order of first appearance. Only rows whose first value is
// text count. An empty list means no key is known. The first query's error
// ends the search; the second's is returned too. Blocks the calling thread.
Result<std::vector<std::string>> discover_primary_key(SQLHDBC connection, std::string_view schema,
                                                      std::string_view table);

// The key a write goes by: `given` when the caller named one ([] included:
// no key), else the table's own, as discover_primary_key finds it.
Result<std::vector<std::string>> key_or_discovered(SQLHDBC connection, std::string_view schema,
                                                   std::string_view table,
                                                   std::optional<std::vector<std::string>> given);

}  // namespace kestrune
