#include "adbc/objects.h"

#include <adbc.h>

#include <map>
#include <utility>

#include "adbc/arrow_build.h"

namespace kestrune::adbc {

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
    if (!filter) return true;
    if (filter->empty()) return !name || name->empty();
    return name && pattern_match(*filter, *name);
}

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
    if (out.empty())
        for (CatalogTree::Catalog& c : tree.catalogs) out.push_back(&c);
    return out;
}

CatalogTree::Schema& schema_in(CatalogTree::Catalog& catalog, const std::optional<std::string>& name) {
    for (CatalogTree::Schema& s : catalog.schemas)
        if (s.name == name) return s;
    return catalog.schemas.emplace_back(CatalogTree::Schema{name, {}});
}

}  // namespace

Result<CatalogTree> read_catalog_tree(SQLHDBC connection, const ObjectsQuery& query) {
    CatalogTree tree;
    auto catalogs = list_catalogs(connection);
    if (!catalogs) return std::move(catalogs).error();
    if (catalogs->empty()) catalogs->push_back(std::string());  // a driver without catalogs: one unnamed
    for (std::string& name : *catalogs) {
        std::optional<std::string> named;
        if (!name.empty()) named = std::move(name);
        if (level_matches(query.catalog, named))
            tree.catalogs.push_back(CatalogTree::Catalog{std::move(named), {}});
    }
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
    std::map<std::pair<std::optional<std::string>, std::string>, std::vector<CatalogColumn>> by_table;
    for (CatalogColumn& column : *columns) {
        if (query.column_name && !pattern_match(*query.column_name, column.name)) continue;
        by_table[{column.schema, column.table}].push_back(std::move(column));
    }
    for (CatalogTree::Catalog& catalog : tree.catalogs) {
        for (CatalogTree::Schema& schema : catalog.schemas) {
            for (CatalogTree::Table& table : schema.tables) {
                auto found = by_table.find({schema.name, table.name});
                if (found != by_table.end()) table.columns = found->second;
                auto key = list_primary_key(connection, catalog.name, schema.name, table.name);
                if (!key) return std::move(key).error();
                table.key = std::move(key).value();
            }
        }
    }
    return tree;
}

namespace {

struct Member {
    const char* name;
    ArrowType type;
    bool nullable = true;
};

Status set_struct(ArrowSchema* schema, const char* name, std::initializer_list<Member> members,
                  bool nullable = true) {
    if (int code = ArrowSchemaSetTypeStruct(schema, static_cast<int64_t>(members.size())))
        return build_failed("el esquema", code);
    if (int code = ArrowSchemaSetName(schema, name)) return build_failed("el esquema", code);
    if (!nullable) schema->flags &= ~ARROW_FLAG_NULLABLE;
    int64_t i = 0;
    for (const Member& m : members) {
        if (Status s = set_field(schema->children[i++], m.type, m.name, m.nullable); !s) return s;
    }
    return {};
}

// The items of a list field (typed as a list by its parent): structs of `members`.
Status set_list_of(ArrowSchema* list, std::initializer_list<Member> members) {
    return set_struct(list->children[0], "item", members);
}

Status objects_schema(ArrowSchema* schema) {
    ArrowSchemaInit(schema);
    if (Status s = set_struct(
            schema, "",
            {{"catalog_name", NANOARROW_TYPE_STRING}, {"catalog_db_schemas", NANOARROW_TYPE_LIST}});
        !s)
        return s;
    ArrowSchema* schemas = schema->children[1];
    if (Status s = set_list_of(
            schemas, {{"db_schema_name", NANOARROW_TYPE_STRING}, {"db_schema_tables", NANOARROW_TYPE_LIST}});
        !s)
        return s;
    ArrowSchema* tables = schemas->children[0]->children[1];
    if (Status s = set_list_of(tables, {{"table_name", NANOARROW_TYPE_STRING, false},
                                        {"table_type", NANOARROW_TYPE_STRING, false},
                                        {"table_columns", NANOARROW_TYPE_LIST},
                                        {"table_constraints", NANOARROW_TYPE_LIST}});
        !s)
        return s;
    ArrowSchema* table = tables->children[0];
    if (Status s = set_list_of(table->children[2], {{"column_name", NANOARROW_TYPE_STRING, false},
                                                    {"ordinal_position", NANOARROW_TYPE_INT32},
                                                    {"remarks", NANOARROW_TYPE_STRING},
                                                    {"xdbc_data_type", NANOARROW_TYPE_INT16},
                                                    {"xdbc_type_name", NANOARROW_TYPE_STRING},
                                                    {"xdbc_column_size", NANOARROW_TYPE_INT32},
                                                    {"xdbc_decimal_digits", NANOARROW_TYPE_INT16},
                                                    {"xdbc_num_prec_radix", NANOARROW_TYPE_INT16},
                                                    {"xdbc_nullable", NANOARROW_TYPE_INT16},
                                                    {"xdbc_column_def", NANOARROW_TYPE_STRING},
                                                    {"xdbc_sql_data_type", NANOARROW_TYPE_INT16},
                                                    {"xdbc_datetime_sub", NANOARROW_TYPE_INT16},
                                                    {"xdbc_char_octet_length", NANOARROW_TYPE_INT32},
                                                    {"xdbc_is_nullable", NANOARROW_TYPE_STRING},
                                                    {"xdbc_scope_catalog", NANOARROW_TYPE_STRING},
                                                    {"xdbc_scope_schema", NANOARROW_TYPE_STRING},
                                                    {"xdbc_scope_table", NANOARROW_TYPE_STRING},
                                                    {"xdbc_is_autoincrement", NANOARROW_TYPE_BOOL},
                                                    {"xdbc_is_generatedcolumn", NANOARROW_TYPE_BOOL}});
        !s)
        return s;
    ArrowSchema* constraints = table->children[3];
    if (Status s = set_list_of(constraints, {{"constraint_name", NANOARROW_TYPE_STRING},
                                             {"constraint_type", NANOARROW_TYPE_STRING, false},
                                             {"constraint_column_names", NANOARROW_TYPE_LIST, false},
                                             {"constraint_column_usage", NANOARROW_TYPE_LIST}});
        !s)
        return s;
    ArrowSchema* constraint = constraints->children[0];
    if (Status s = set_field(constraint->children[2]->children[0], NANOARROW_TYPE_STRING, "item"); !s)
        return s;
    return set_struct(constraint->children[3]->children[0], "item",
                      {{"fk_catalog", NANOARROW_TYPE_STRING},
                       {"fk_db_schema", NANOARROW_TYPE_STRING},
                       {"fk_table", NANOARROW_TYPE_STRING, false},
                       {"fk_column_name", NANOARROW_TYPE_STRING, false}});
}

// Appends through nanoarrow, keeping the first failure.
class Appender {
public:
    void text(ArrowArray* a, const std::optional<std::string>& v) {
        check(v ? ArrowArrayAppendString(a, string_view_of(*v)) : ArrowArrayAppendNull(a, 1));
    }
    void integer(ArrowArray* a, const std::optional<int64_t>& v) {
        check(v ? ArrowArrayAppendInt(a, *v) : ArrowArrayAppendNull(a, 1));
    }
    void null(ArrowArray* a) { check(ArrowArrayAppendNull(a, 1)); }
    void finish(ArrowArray* a) { check(ArrowArrayFinishElement(a)); }
    Status status() const {
        if (failed_ != 0) return build_failed("el resultado", failed_);
        return {};
    }

private:
    void check(int code) {
        if (failed_ == 0) failed_ = code;
    }
    int failed_ = 0;
};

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
    for (int k = 14; k < 19; ++k) app.null(f[k]);
    app.finish(item);
}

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
        if (!t.key.empty()) {
            ArrowArray* constraint = f[3]->children[0];
            app.text(constraint->children[0], t.key.front().key_name);
            app.text(constraint->children[1], std::string("PRIMARY KEY"));
            for (const CatalogKeyColumn& k : t.key) app.text(constraint->children[2]->children[0], k.column);
            app.finish(constraint->children[2]);
            app.null(constraint->children[3]);
            app.finish(constraint);
        }
        app.finish(f[3]);
    }
    app.finish(item);
}

}  // namespace

Status objects_stream(const CatalogTree& tree, int depth, ArrowArrayStream* out) {
    OwnedArrowSchema schema;
    if (Status s = objects_schema(schema.get()); !s) return s;
    OwnedArrowArray array;
    if (Status s = start_array(schema.get(), array.get()); !s) return s;
    Appender app;
    ArrowArray* root = array.get();
    for (const CatalogTree::Catalog& catalog : tree.catalogs) {
        app.text(root->children[0], catalog.name);
        ArrowArray* schemas = root->children[1];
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
    if (Status s = app.status(); !s) return s;
    return export_one_batch(schema, array, out);
}

Status table_types_stream(const std::vector<std::string>& types, ArrowArrayStream* out) {
    OwnedArrowSchema schema;
    ArrowSchemaInit(schema.get());
    if (Status s = set_struct(schema.get(), "", {{"table_type", NANOARROW_TYPE_STRING, false}}); !s) return s;
    OwnedArrowArray array;
    if (Status s = start_array(schema.get(), array.get()); !s) return s;
    Appender app;
    for (const std::string& type : types) {
        app.text(array->children[0], type);
        app.finish(array.get());
    }
    if (Status s = app.status(); !s) return s;
    return export_one_batch(schema, array, out);
}

}  // namespace kestrune::adbc
