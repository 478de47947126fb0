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

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace kdrv {

struct CatalogScope {
    std::string dir;     // the system's directory
    std::string system;  // the catalog's name
    std::string user;    // the schema of the unqualified tables
    bool fold = true;
};

using Arg = std::optional<std::string>;

struct ColumnInfo {
    std::string name;
    std::string decl;
    bool not_null = false;
    std::optional<std::string> default_value;
    int pk_position = 0;
};

// One column of a foreign key, names as the CREATE text wrote them (SQLite's
// foreign_key_list); `to` absent when the key names no columns (the parent's key).
struct ForeignKeyPart {
    int id = 0;
    int seq = 0;
    std::string parent;
    std::string from;
    std::optional<std::string> to;
    std::string on_update, on_delete;
};

struct TableInfo {
    std::string schema;
    std::string name;
    std::string type;  // TABLE or VIEW
    std::vector<ColumnInfo> columns;
    std::vector<ForeignKeyPart> foreign_keys;
    // The name of each foreign key, in the order the CREATE text declares them.
    std::vector<std::optional<std::string>> key_names;
    std::string create;  // the CREATE text SQLite keeps
};

struct Library {
    std::string schema;
    std::filesystem::path file;
};

// The libraries of the scope's system, by schema name (main.db as the user's schema).
std::vector<Library> libraries(const CatalogScope& scope);
// The tables and views of one library file, names as Db2 reports them.
std::vector<TableInfo> read_tables(const std::filesystem::path& file, const std::string& schema, bool fold,
                                   bool with_columns);

// One column of a foreign key of `t`, resolved against the tables of its library: the key's
// name (the CREATE text's, else Db2's generated one), the table it refers to and the column
// there.
struct ResolvedKeyColumn {
    std::string name, parent, from, to;
    int seq = 0;
    std::string on_update, on_delete;
};
std::vector<ResolvedKeyColumn> resolved_foreign_keys(const std::vector<TableInfo>& tables,
                                                     const TableInfo& t);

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
