// The catalog views of a connection: GetObjects at every depth with its
// filters, GetTableSchema and GetTableTypes, read through ODBC's catalog
// functions (core/table_catalog.h) and built as ADBC's Arrow shapes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/table_catalog.h"
#include "errors/result.h"

struct ArrowArrayStream;
struct ArrowSchema;

namespace kestrune::adbc {

// GetObjects' arguments: patterns ("%" any run, "_" one character, case
// kept; absent: any; empty: only objects without that level's name).
struct ObjectsQuery {
    int depth = 0;  // ADBC_OBJECT_DEPTH_*
    CatalogArg catalog;
    CatalogArg db_schema;
    CatalogArg table_name;
    std::optional<std::vector<std::string>> table_types;
    CatalogArg column_name;
};

struct CatalogTree {
    struct Table {
        std::string name;
        std::string type;
        std::vector<CatalogColumn> columns;
        std::vector<CatalogKeyColumn> key;
        std::vector<CatalogForeignKey> foreign_keys;
    };
    struct Schema {
        std::optional<std::string> name;
        std::vector<Table> tables;
    };
    struct Catalog {
        std::optional<std::string> name;
        std::vector<Schema> schemas;
    };
    std::vector<Catalog> catalogs;
};

// Whether `text` matches an ADBC search pattern (case-sensitive, no escape).
bool pattern_match(std::string_view pattern, std::string_view text) noexcept;

// Reads what the query asks for, level by level down to its depth.
Result<CatalogTree> read_catalog_tree(SQLHDBC connection, const ObjectsQuery& query);

// The tree as GetObjects' stream (levels below the depth are null).
Status objects_stream(const CatalogTree& tree, int depth, ArrowArrayStream* out);

// The stream of GetTableTypes.
Status table_types_stream(const std::vector<std::string>& types, ArrowArrayStream* out);

}  // namespace kestrune::adbc
