// ODBC's table catalog functions as Db2 for i answers them: SQLTablesW (tables, and
// the catalog, schema and table type lists of its special forms), SQLColumnsW,
// SQLPrimaryKeysW and SQLForeignKeysW, read from the libraries on disk.
//
// The catalog is the system's name; every library file is a schema, and the
// unqualified tables (main.db) are in the schema named after the user, as Db2's SQL
// naming puts them. A name written between double quotes when its table was created
// keeps its case; any other is reported upper-cased, as Db2 folds it (with fold_names).
// Schema, table and column arguments are search patterns (case-sensitive, "\" the
// escape); a null argument matches anything.
#pragma once

#include <optional>
#include <string>

#include "database.h"

namespace kdrv {

struct CatalogScope {
    std::string dir;     // the system's directory
    std::string system;  // the catalog's name
    std::string user;    // the schema of the unqualified tables
    bool fold = true;
};

using Arg = std::optional<std::string>;

void catalog_tables(const CatalogScope& scope, const Arg& catalog, const Arg& schema, const Arg& table,
                    const Arg& types, Result& result);
void catalog_columns(const CatalogScope& scope, const Arg& catalog, const Arg& schema, const Arg& table,
                     const Arg& column, Result& result);
void catalog_primary_keys(const CatalogScope& scope, const Arg& catalog, const Arg& schema, const Arg& table,
                          Result& result);
// The foreign keys that the table `fk_table` holds, or that refer to `pk_table`, or
// both (names exact; a null or empty schema is any). A key refers to a table of its
// own library; one the CREATE text leaves unnamed gets Db2's kind of generated name.
void catalog_foreign_keys(const CatalogScope& scope, const Arg& pk_catalog, const Arg& pk_schema,
                          const Arg& pk_table, const Arg& fk_catalog, const Arg& fk_schema,
                          const Arg& fk_table, Result& result);

}  // namespace kdrv
