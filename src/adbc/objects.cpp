/*
 * Reads a connection's catalog into a CatalogTree and writes that tree as the Arrow streams of
 * GetObjects and GetTableTypes. read_catalog_tree walks down level by level (catalogs, schemas,
 * tables, then columns with each table's keys) and stops at the query's depth. It applies the
 * filters through level_matches and pattern_match, and puts each schema or table under its own
 * catalog, or under every catalog when its catalog is not listed. objects_stream walks the same
 * tree in the same order and fills the nested arrays of objects_shape through an Appender, writing
 * null for each level below the depth.
 */
#include "adbc/objects.h"

#include <adbc.h>

#include <map>
#include <utility>

#include "adbc/arrow_build.h"

namespace kestrune::adbc {

// `star` is the index of the last "%" seen and `mark` is the text position it currently stands
// for; a mismatch after it retries with the "%" taking one more character. Trace "a%c" against
// "abbc": 'a' matches; "%" sets star=1, mark=1; 'c' fails on 'b' twice, moving t to 2 and then 3;
// 'c' matches; p reaches 3, which is the pattern's end, so the result is true.
bool pattern_match(std::string_view pattern, std::string_view text) noexcept {
    // Backtracking over the last "%": linear for the patterns catalogs see.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '%') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '%') ++p;
    return p == pattern.size();
}

namespace {

// A level's filter: absent any; empty only the unnamed; else the pattern.
bool level_matches(const CatalogArg& filter, const std::optional<std::string>& name) {
    // An absent filter keeps every name; an empty filter keeps only a level with no name, either
    // nullopt or "".
    if (!filter) return true;
    if (filter->empty()) return !name || name->empty();
    return name && pattern_match(*filter, *name);
}

// Builds the table-types argument of the catalog call as a comma-separated list of single-quoted
// names, for example {"TABLE","VIEW"} gives 'TABLE','VIEW'; an empty list gives "".
std::string types_argument(const std::vector<std::string>& types) {
    std::string out;
    for (const std::string& type : types) {
        if (!out.empty()) out += ",";
        out += "'" + type + "'";
    }
    return out;
}

// Where a schema or table whose catalog is `name` goes: its own catalog, or
// every catalog when the driver does not say (or names one not listed).
std::vector<CatalogTree::Catalog*> catalogs_for(CatalogTree& tree, const std::optional<std::string>& name) {
    std::vector<CatalogTree::Catalog*> out;
    for (CatalogTree::Catalog& c : tree.catalogs)
        if (name && c.name == name) out.push_back(&c);
    // When the name is absent or matches no listed catalog, the object is copied under every
    // catalog.
    if (out.empty())
        for (CatalogTree::Catalog& c : tree.catalogs) out.push_back(&c);
    return out;
}

// Finds the schema by name (nullopt matches nullopt) or appends it, so a schema reported more than
// once appears once per catalog.
CatalogTree::Schema& schema_in(CatalogTree::Catalog& catalog, const std::optional<std::string>& name) {
    for (CatalogTree::Schema& s : catalog.schemas)
        if (s.name == name) return s;
    return catalog.schemas.emplace_back(CatalogTree::Schema{name, {}});
}

}  // namespace

// Each level is read in one catalog call. Any failing call ends the read with its error, and
// nothing read so far is returned.
Result<CatalogTree> read_catalog_tree(SQLHDBC connection, const ObjectsQuery& query) {
    CatalogTree tree;
    auto catalogs = list_catalogs(connection);
    if (!catalogs) return std::move(catalogs).error();
    // A driver that lists no catalogs yields one catalog whose name is the empty string, turned
    // into nullopt below.
    if (catalogs->empty()) catalogs->push_back(std::string());  // a driver without catalogs: one unnamed
    for (std::string& name : *catalogs) {
        std::optional<std::string> named;
        if (!name.empty()) named = std::move(name);
        if (level_matches(query.catalog, named))
            tree.catalogs.push_back(CatalogTree::Catalog{std::move(named), {}});
    }
    // No catalog passed the filter, so no schema or table can be placed and the deeper calls are
    // skipped.
    if (query.depth == ADBC_OBJECT_DEPTH_CATALOGS || tree.catalogs.empty()) return tree;

    auto schemas = list_schemas(connection);
    if (!schemas) return std::move(schemas).error();
    for (auto& [catalog, schema] : *schemas) {
        if (!level_matches(query.db_schema, schema)) continue;
        for (CatalogTree::Catalog* c : catalogs_for(tree, catalog)) schema_in(*c, schema);
    }
    if (query.depth == ADBC_OBJECT_DEPTH_DB_SCHEMAS) return tree;

    if (query.db_schema && query.db_schema->empty()) return tree;  // no table is without a schema here
    CatalogArg types;
    if (query.table_types) types = types_argument(*query.table_types);
    // The catalog argument is left absent, and the rows are filtered again below by the same
    // rules, so only rows that match the query's patterns enter the tree.
    auto tables = list_tables(connection, std::nullopt, query.db_schema, query.table_name, types);
    if (!tables) return std::move(tables).error();
    for (CatalogTable& table : *tables) {
        if (!level_matches(query.db_schema, table.schema)) continue;
        if (query.table_name && !pattern_match(*query.table_name, table.name)) continue;
        for (CatalogTree::Catalog* c : catalogs_for(tree, table.catalog))
            schema_in(*c, table.schema).tables.push_back(CatalogTree::Table{table.name, table.type, {}, {}});
    }
    if (query.depth == ADBC_OBJECT_DEPTH_TABLES) return tree;

    auto columns =
        list_columns(connection, std::nullopt, query.db_schema, query.table_name, query.column_name);
    if (!columns) return std::move(columns).error();
    // Columns are keyed by schema and table name only, so a table copied under several catalogs
    // gets the same columns in each.
    std::map<std::pair<std::optional<std::string>, std::string>, std::vector<CatalogColumn>> by_table;
    for (CatalogColumn& column : *columns) {
        if (query.column_name && !pattern_match(*query.column_name, column.name)) continue;
        by_table[{column.schema, column.table}].push_back(std::move(column));
    }
    for (CatalogTree::Catalog& catalog : tree.catalogs) {
        for (CatalogTree::Schema& schema : catalog.schemas) {
            for (CatalogTree::Table& table : schema.tables) {
                auto found = by_table.find({schema.name, table.name});
                // Copied, not moved: the same entry can serve that table in several catalogs.
                if (found != by_table.end()) table.columns = found->second;
                // One primary-key call and one foreign-key call per table in the tree, so at full
                // depth the number of catalog calls grows with the number of tables.
                auto key = list_primary_key(connection, catalog.name, schema.name, table.name);
                if (!key) return std::move(key).error();
                table.key = std::move(key).value();
                auto foreign = list_foreign_keys(connection, catalog.name, schema.name, table.name);
                if (!foreign) return std::move(foreign).error();
                table.foreign_keys = std::move(foreign).value();
            }
        }
    }
    return tree;
}

namespace {

Shape text(const char* name, bool nullable = true) { return Shape{name, NANOARROW_TYPE_STRING, nullable}; }
Shape int16(const char* name) { return Shape{name, NANOARROW_TYPE_INT16}; }
Shape int32(const char* name) { return Shape{name, NANOARROW_TYPE_INT32}; }
Shape boolean(const char* name) { return Shape{name, NANOARROW_TYPE_BOOL}; }

// GetObjects' schema, as ADBC writes it, from its innermost struct out.
const Shape& objects_shape() {
    // Built once, on first use, and shared by every later GetObjects stream.
    static const Shape shape = [] {
        Shape usage = struct_of("item", {text("fk_catalog"), text("fk_db_schema"), text("fk_table", false),
                                         text("fk_column_name", false)});
        Shape constraint = struct_of("item", {text("constraint_name"), text("constraint_type", false),
                                              list_of("constraint_column_names", text("item"), false),
                                              list_of("constraint_column_usage", usage)});
        Shape column = struct_of(
            "item",
            {text("column_name", false), int32("ordinal_position"), text("remarks"), int16("xdbc_data_type"),
             text("xdbc_type_name"), int32("xdbc_column_size"), int16("xdbc_decimal_digits"),
             int16("xdbc_num_prec_radix"), int16("xdbc_nullable"), text("xdbc_column_def"),
             int16("xdbc_sql_data_type"), int16("xdbc_datetime_sub"), int32("xdbc_char_octet_length"),
             text("xdbc_is_nullable"), text("xdbc_scope_catalog"), text("xdbc_scope_schema"),
             text("xdbc_scope_table"), boolean("xdbc_is_autoincrement"), boolean("xdbc_is_generatedcolumn")});
        Shape table =
            struct_of("item", {text("table_name", false), text("table_type", false),
                               list_of("table_columns", column), list_of("table_constraints", constraint)});
        Shape schema = struct_of("item", {text("db_schema_name"), list_of("db_schema_tables", table)});
        return struct_of("", {text("catalog_name"), list_of("catalog_db_schemas", schema)});
    }();
    return shape;
}

// The children are written in the order of objects_shape's column struct: f[0] is column_name and
// f[18] is xdbc_is_generatedcolumn. Changing the shape means changing these indices too.
void append_column(Appender& app, ArrowArray* item, const CatalogColumn& c) {
    ArrowArray** f = item->children;
    app.text(f[0], c.name);
    app.integer(f[1], c.ordinal);
    app.text(f[2], c.remarks);
    app.integer(f[3], c.data_type);
    app.text(f[4], c.type_name);
    app.integer(f[5], c.column_size);
    app.integer(f[6], c.decimal_digits);
    app.integer(f[7], c.radix);
    app.integer(f[8], c.nullable);
    app.text(f[9], c.column_def);
    app.integer(f[10], c.sql_data_type);
    app.integer(f[11], c.datetime_sub);
    app.integer(f[12], c.char_octet_length);
    app.text(f[13], c.is_nullable);
    // The last five fields (scope catalog, schema and table, is_autoincrement and
    // is_generatedcolumn) are always null here.
    for (int k = 14; k < 19; ++k) app.null(f[k]);
    app.finish(item);
}

// The primary key, then each foreign key with the columns it refers to.
void append_constraints(Appender& app, ArrowArray* constraints, const CatalogTree::Table& t) {
    // Each constraint is one element of the table_constraints list. Its column names and usage are
    // nested lists, each closed by finish once all of its items have been appended.
    ArrowArray* item = constraints->children[0];
    ArrowArray** f = item->children;
    if (!t.key.empty()) {
        // The constraint's name is taken from the first key column's key_name.
        app.text(f[0], t.key.front().key_name);
        app.text(f[1], std::string("PRIMARY KEY"));
        for (const CatalogKeyColumn& k : t.key) app.text(f[2]->children[0], k.column);
        app.finish(f[2]);
        app.null(f[3]);
        app.finish(item);
    }
    // A foreign key writes one usage entry per column, pairing the column with the column it
    // refers to in the referenced table.
    ArrowArray* usage = f[3]->children[0];
    for (const CatalogForeignKey& key : t.foreign_keys) {
        app.text(f[0], key.name);
        app.text(f[1], std::string("FOREIGN KEY"));
        for (const CatalogForeignKey::Column& c : key.columns) {
            app.text(f[2]->children[0], c.column);
            app.text(usage->children[0], key.referenced_catalog);
            app.text(usage->children[1], key.referenced_schema);
            app.text(usage->children[2], key.referenced_table);
            app.text(usage->children[3], c.referenced);
            app.finish(usage);
        }
        app.finish(f[2]);
        app.finish(f[3]);
        app.finish(item);
    }
    app.finish(constraints);
}

// Below full depth, table_columns and table_constraints are written as null rather than as empty
// lists.
void append_table(Appender& app, ArrowArray* item, const CatalogTree::Table& t, int depth) {
    ArrowArray** f = item->children;
    app.text(f[0], t.name);
    app.text(f[1], t.type);
    if (depth != ADBC_OBJECT_DEPTH_ALL) {
        app.null(f[2]);
        app.null(f[3]);
    } else {
        for (const CatalogColumn& c : t.columns) append_column(app, f[2]->children[0], c);
        app.finish(f[2]);
        append_constraints(app, f[3], t);
    }
    app.finish(item);
}

}  // namespace

// Every finish closes the current element of the array it names, so the children of a level are
// appended before that level is finished. Each catalog becomes one row of the root struct.
Status objects_stream(const CatalogTree& tree, int depth, ArrowArrayStream* out) {
    return build_answer(
        objects_shape(),
        [&](Appender& app, ArrowArray* root) {
            for (const CatalogTree::Catalog& catalog : tree.catalogs) {
                app.text(root->children[0], catalog.name);
                ArrowArray* schemas = root->children[1];
                // At catalog depth the schema list is null for every catalog, even if the tree
                // held schemas.
                if (depth == ADBC_OBJECT_DEPTH_CATALOGS) {
                    app.null(schemas);
                } else {
                    ArrowArray* schema_item = schemas->children[0];
                    for (const CatalogTree::Schema& s : catalog.schemas) {
                        app.text(schema_item->children[0], s.name);
                        ArrowArray* tables = schema_item->children[1];
                        if (depth == ADBC_OBJECT_DEPTH_DB_SCHEMAS) {
                            app.null(tables);
                        } else {
                            for (const CatalogTree::Table& t : s.tables)
                                append_table(app, tables->children[0], t, depth);
                            app.finish(tables);
                        }
                        app.finish(schema_item);
                    }
                    app.finish(schemas);
                }
                app.finish(root);
            }
        },
        out);
}

// One row per type, in the order given.
Status table_types_stream(const std::vector<std::string>& types, ArrowArrayStream* out) {
    return build_answer(
        struct_of("", {text("table_type", false)}),
        [&](Appender& app, ArrowArray* root) {
            for (const std::string& type : types) {
                app.text(root->children[0], type);
                app.finish(root);
            }
        },
        out);
}

}  // namespace kestrune::adbc
