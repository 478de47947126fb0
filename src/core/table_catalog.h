// ODBC's table catalog (SQLTables and its special forms, SQLColumns,
// SQLPrimaryKeys, SQLForeignKeys) read into plain rows, so that a catalog view works on
// every driver: Db2 for i's, psqlODBC, the stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/odbc_api.h"
#include "errors/result.h"

namespace kestrune {

// One argument of a catalog function: absent is "any" (a null pointer to the
// driver); present, a search pattern (schema, table and column names) or a
// plain value (catalogs, table types), as ODBC has it.
using CatalogArg = std::optional<std::string>;

struct CatalogTable {
    std::optional<std::string> catalog;
    std::optional<std::string> schema;
    std::string name;
    std::string type;
};

// One row of SQLColumns; a value the driver leaves NULL stays absent.
struct CatalogColumn {
    std::optional<std::string> catalog;
    std::optional<std::string> schema;
    std::string table;
    std::string name;
    std::optional<int64_t> data_type;
    std::optional<std::string> type_name;
    std::optional<int64_t> column_size;
    std::optional<int64_t> decimal_digits;
    std::optional<int64_t> radix;
    std::optional<int64_t> nullable;
    std::optional<std::string> remarks;
    std::optional<std::string> column_def;
    std::optional<int64_t> sql_data_type;
    std::optional<int64_t> datetime_sub;
    std::optional<int64_t> char_octet_length;
    std::optional<int64_t> ordinal;
    std::optional<std::string> is_nullable;
};

struct CatalogKeyColumn {
    std::string column;
    int64_t position = 0;
    std::optional<std::string> key_name;
};

// One foreign key of a table: its name, the table it refers to, and its
// columns in key order, each with the column it refers to.
struct CatalogForeignKey {
    std::optional<std::string> name;
    std::optional<std::string> referenced_catalog;
    std::optional<std::string> referenced_schema;
    std::string referenced_table;
    struct Column {
        std::string column;
        std::string referenced;
        int64_t position = 0;
    };
    std::vector<Column> columns;
};

// The special forms of SQLTables: every catalog, every (catalog, schema),
// every table type.
Result<std::vector<std::string>> list_catalogs(SQLHDBC connection);
Result<std::vector<std::pair<std::optional<std::string>, std::string>>> list_schemas(SQLHDBC connection);
Result<std::vector<std::string>> list_table_types(SQLHDBC connection);

// SQLTables; `types` a comma-separated list ("'TABLE','VIEW'").
Result<std::vector<CatalogTable>> list_tables(SQLHDBC connection, const CatalogArg& catalog,
                                              const CatalogArg& schema, const CatalogArg& table,
                                              const CatalogArg& types);

// SQLColumns, in the driver's order (table, then ordinal position).
Result<std::vector<CatalogColumn>> list_columns(SQLHDBC connection, const CatalogArg& catalog,
                                                const CatalogArg& schema, const CatalogArg& table,
                                                const CatalogArg& column);

// SQLPrimaryKeys of one table (names exact), in key order.
Result<std::vector<CatalogKeyColumn>> list_primary_key(SQLHDBC connection, const CatalogArg& catalog,
                                                       const CatalogArg& schema, const std::string& table);

// SQLForeignKeys of the keys one table holds (names exact), in the order
// of their first rows; the rows of a key without a name go by the table it
// refers to.
Result<std::vector<CatalogForeignKey>> list_foreign_keys(SQLHDBC connection, const CatalogArg& catalog,
                                                         const CatalogArg& schema, const std::string& table);

// The schema the connection's statements resolve an unqualified table name
// in: its current schema (Db2 for i's CURRENT SCHEMA, PostgreSQL's
// current_schema); empty when the database names none.
Result<std::string> current_schema(SQLHDBC connection);

// The driver's search-pattern escape (SQL_SEARCH_PATTERN_ESCAPE); empty when
// it reports none or cannot answer.
std::string search_pattern_escape(SQLHDBC connection);

}  // namespace kestrune
