#include "table_catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <utility>
#include <vector>

#include "lexer.h"
#include "procedures.h"
#include "text.h"
#include "types.h"

namespace kdrv {

namespace {

// Wipes any earlier state of `result` before setting the column list. Each declaration must be one
// that `type_from_decl` accepts, because its optional is dereferenced without a check.
void start(Result& result, std::initializer_list<std::pair<const char*, const char*>> columns) {
    result = Result{};
    result.has_result_set = true;
    for (const auto& [name, decl] : columns) result.columns.push_back(Column{name, *type_from_decl(decl)});
}

// What a table's CREATE text says of a name: written between double quotes
// (a delimited name, its case kept) or not (folded).
bool delimited_in(const std::string& create, const std::string& name) {
    // Builds the name as a delimited identifier, with any embedded quote doubled, so `a"b` is
    // looked for as `"a""b"`; a match anywhere in the CREATE text counts.
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    return create.find(quoted) != std::string::npos;
}

// The names the CREATE text gives its foreign keys ("CONSTRAINT name ...
// REFERENCES"), one per REFERENCES in order; absent for a key without one.
std::vector<std::optional<std::string>> foreign_key_names(std::string_view create, bool fold) {
    // `pending` holds the name after the latest CONSTRAINT until a REFERENCES takes it or the
    // definition ends. `depth` counts open parentheses, so that only commas between the
    // definitions of the table's list, at depth 1, are seen.
    std::vector<std::optional<std::string>> names;
    std::optional<std::string> pending;
    int depth = 0;
    size_t pos = 0;
    bool named = false;  // the token before was CONSTRAINT
    while (auto t = next_token(create, pos)) {
        const std::string_view text = t->text(create);
        if (named) {
            named = false;
            // A delimited name keeps its case; a bare one is upper-cased when folding, so
            // `constraint fk1 references p` gives `FK1`.
            if (auto delimited = delimited_name(create, *t)) {
                pending = *delimited;
            } else {
                pending = fold ? upper_ascii(std::string(text)) : std::string(text);
            }
            continue;
        }
        if (t->kind == Token::Punct && text == "(") ++depth;
        if (t->kind == Token::Punct && text == ")") --depth;
        // A constraint name whose definition ends without REFERENCES (say `CONSTRAINT pk PRIMARY
        // KEY (a)`) is dropped here, so it is never given to a later key.
        if (t->kind == Token::Punct && text == "," && depth == 1) pending.reset();
        if (t->kind != Token::Word) continue;
        const std::string word = word_of(create, *t);
        if (word == "CONSTRAINT") named = true;
        // Every REFERENCES adds exactly one entry and clears `pending`. So `(a INT CONSTRAINT f1
        // REFERENCES p, b INT REFERENCES q)` gives `{F1, absent}` when folding.
        if (word == "REFERENCES") names.push_back(std::exchange(pending, std::nullopt));
    }
    return names;
}

template <class Row>
void each_row(sqlite3* db, const std::string& sql, Row row) {
    sqlite3_stmt* st = nullptr;
    // A statement that fails to prepare yields no rows and no error; callers then see an empty
    // list.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> values;
        // Every column is read as text, with SQL NULL kept apart as an absent value. The callback
        // gets one vector per row, indexed by result column.
        for (int k = 0; k < sqlite3_column_count(st); ++k) {
            const unsigned char* v = sqlite3_column_text(st, k);
            values.emplace_back(v ? std::optional<std::string>(reinterpret_cast<const char*>(v))
                                  : std::nullopt);
        }
        row(values);
    }
    sqlite3_finalize(st);
}

std::string quoted_name(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::vector<TableInfo> read_tables(const std::filesystem::path& file, const std::string& schema, bool fold,
                                   bool with_columns) {
    std::vector<TableInfo> tables;
    sqlite3* db = nullptr;
    // Read-only, so the catalog never creates a missing file. On failure the handle is still
    // closed and no tables are returned.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return tables;
    }
    // Waits up to ten seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    struct Raw {
        std::string name, type, sql;
    };
    std::vector<Raw> raws;
    each_row(db,
             "SELECT name, type, sql FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
             "'sqlite_%' AND name NOT LIKE 'KDRV_%'",
             [&](const std::vector<std::optional<std::string>>& r) {
                 raws.push_back(Raw{r[0].value_or(""), r[1].value_or(""), r[2].value_or("")});
             });
    // A name is reported upper-cased only when folding and the CREATE text never quotes it. So
    // `CREATE TABLE orders("Id" INT, qty INT)` reports ORDERS, Id and QTY.
    auto reported = [&](const std::string& create, const std::string& name) {
        return fold && !delimited_in(create, name) ? upper_ascii(name) : name;
    };
    for (const Raw& raw : raws) {
        // Any type other than `view` is reported as TABLE.
        TableInfo t{schema, reported(raw.sql, raw.name), raw.type == "view" ? "VIEW" : "TABLE", {}};
        t.create = raw.sql;
        if (with_columns) {
            each_row(db, "PRAGMA table_info(" + quoted_name(raw.name) + ")",
                     [&](const std::vector<std::optional<std::string>>& r) {
                         // cid, name, type, notnull, dflt_value, pk
                         ColumnInfo c;
                         c.name = reported(raw.sql, r[1].value_or(""));
                         c.decl = r[2].value_or("");
                         // `notnull` is "1" only for NOT NULL columns. `pk` is 0 outside the
                         // primary key and otherwise the column's 1-based place in it.
                         c.not_null = r[3].value_or("0") == "1";
                         c.default_value = r[4];
                         c.pk_position = std::atoi(r[5].value_or("0").c_str());
                         t.columns.push_back(std::move(c));
                     });
            // One row per column of each key: `id` tells the keys apart and `seq` numbers the
            // columns within one. The parent, `from` and `to` names stay as written, unfolded.
            each_row(db, "PRAGMA foreign_key_list(" + quoted_name(raw.name) + ")",
                     [&](const std::vector<std::optional<std::string>>& r) {
                         // id, seq, table, from, to, on_update, on_delete, match
                         t.foreign_keys.push_back(ForeignKeyPart{std::atoi(r[0].value_or("0").c_str()),
                                                                 std::atoi(r[1].value_or("0").c_str()),
                                                                 r[2].value_or(""), r[3].value_or(""), r[4],
                                                                 r[5].value_or(""), r[6].value_or("")});
                     });
            t.key_names = foreign_key_names(raw.sql, fold);
        }
        tables.push_back(std::move(t));
    }
    sqlite3_close(db);
    return tables;
}

std::vector<Library> libraries(const CatalogScope& scope) {
    std::vector<Library> out;
    std::error_code ec;
    // With the error code, a missing or unreadable directory ends the loop at once, so no
    // libraries are returned.
    for (const auto& entry : std::filesystem::directory_iterator(scope.dir, ec)) {
        const auto& path = entry.path();
        if (path.extension() != ".db") continue;
        const std::string stem = path.stem().string();
        // `main.db` holds the unqualified tables and is reported under the user's name
        // upper-cased. With user bob, the files main.db and SALES.db give BOB and SALES.
        out.push_back(Library{stem == "main" ? upper_ascii(scope.user) : stem, path});
    }
    // Sorted by schema name, so every catalog call that walks libraries meets them in this order.
    std::sort(out.begin(), out.end(), [](const Library& a, const Library& b) { return a.schema < b.schema; });
    return out;
}

namespace {

bool matches(const Arg& pattern, const std::string& text) {
    // An absent pattern matches every name.
    return !pattern || pattern_matches(*pattern, text);
}

// A catalog argument: null or the system's own name.
bool in_catalog(const CatalogScope& scope, const Arg& catalog) {
    // An empty string passes like a null one; any other value must match the system's name as a
    // pattern.
    return !catalog || catalog->empty() || pattern_matches(*catalog, scope.system);
}

// "TABLE,VIEW", "'TABLE','VIEW'": the types asked for; empty for any.
std::vector<std::string> type_list(const Arg& types) {
    std::vector<std::string> out;
    if (!types) return out;
    std::string current;
    // Drops quotes and spaces from one piece, skips empty pieces and a lone `%`, and upper-cases
    // the rest. So `'table', VIEW` gives TABLE and VIEW, and `%` alone gives the empty list.
    auto flush = [&] {
        std::string t;
        for (char c : current)
            if (c != '\'' && c != ' ') t += c;
        if (!t.empty() && t != "%") out.push_back(upper_ascii(t));
        current.clear();
    };
    for (char c : *types) {
        if (c == ',') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return out;
}

// The type name Db2 for i gives a column of this SQL type.
const char* type_name_of(SQLSMALLINT type) {
    // TINYINT shares SMALLINT's name, and any code not listed is reported as VARCHAR.
    switch (type) {
        case SQL_CHAR:
            return "CHAR";
        case SQL_VARCHAR:
            return "VARCHAR";
        case SQL_LONGVARCHAR:
            return "LONG VARCHAR";
        case SQL_WCHAR:
            return "GRAPHIC";
        case SQL_WVARCHAR:
            return "VARGRAPHIC";
        case SQL_WLONGVARCHAR:
            return "DBCLOB";
        case -99:
            return "CLOB";
        case SQL_BINARY:
            return "BINARY";
        case SQL_VARBINARY:
            return "VARBINARY";
        case SQL_LONGVARBINARY:
            return "BLOB";
        case SQL_DECIMAL:
            return "DECIMAL";
        case SQL_NUMERIC:
            return "NUMERIC";
        case SQL_INTEGER:
            return "INTEGER";
        case SQL_BIGINT:
            return "BIGINT";
        case SQL_SMALLINT:
            return "SMALLINT";
        case SQL_TINYINT:
            return "SMALLINT";
        case SQL_DOUBLE:
            return "DOUBLE";
        case SQL_REAL:
            return "REAL";
        case SQL_TYPE_DATE:
            return "DATE";
        case SQL_TYPE_TIME:
            return "TIME";
        case SQL_TYPE_TIMESTAMP:
            return "TIMESTAMP";
        case SQL_BIT:
            return "BOOLEAN";
        default:
            return "VARCHAR";
    }
}

}  // namespace

void catalog_tables(const CatalogScope& scope, const Arg& catalog, const Arg& schema, const Arg& table,
                    const Arg& types, Result& result) {
    start(result, {{"TABLE_CAT", "VARCHAR(128)"},
                   {"TABLE_SCHEM", "VARCHAR(128)"},
                   {"TABLE_NAME", "VARCHAR(128)"},
                   {"TABLE_TYPE", "VARCHAR(128)"},
                   {"REMARKS", "VARCHAR(254)"}});
    // Cells not set stay default-constructed; REMARKS (index 4) is never filled.
    auto row = [&](std::optional<std::string> cat, std::optional<std::string> sch,
                   std::optional<std::string> name, std::optional<std::string> type) {
        std::vector<Cell> r(5);
        if (cat) r[0] = text_cell(*cat);
        if (sch) r[1] = text_cell(*sch);
        if (name) r[2] = text_cell(*name);
        if (type) r[3] = text_cell(*type);
        result.rows.push_back(std::move(r));
    };
    const bool empty_schema = schema && schema->empty();
    const bool empty_table = table && table->empty();
    // ODBC's three special forms: the catalogs, the schemas, the table types.
    if (catalog && *catalog == "%" && empty_schema && empty_table) {
        row(scope.system, std::nullopt, std::nullopt, std::nullopt);
        return;
    }
    if (schema && *schema == "%" && catalog && catalog->empty() && empty_table) {
        for (const Library& lib : libraries(scope)) row(scope.system, lib.schema, std::nullopt, std::nullopt);
        return;
    }
    if (types && *types == "%" && catalog && catalog->empty() && empty_schema && empty_table) {
        for (const char* t : {"ALIAS", "MATERIALIZED QUERY TABLE", "SYSTEM TABLE", "TABLE", "VIEW"})
            row(std::nullopt, std::nullopt, std::nullopt, std::string(t));
        return;
    }
    if (!in_catalog(scope, catalog)) return;
    // An empty list means any type is taken.
    const std::vector<std::string> wanted = type_list(types);
    std::vector<std::tuple<std::string, std::string, std::string>> found;  // type, schema, name
    for (const Library& lib : libraries(scope)) {
        if (!matches(schema, lib.schema)) continue;
        // Only names and types are needed here, so columns and keys are not read.
        for (const TableInfo& t : read_tables(lib.file, lib.schema, scope.fold, false)) {
            if (!matches(table, t.name)) continue;
            if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), t.type) == wanted.end()) continue;
            found.emplace_back(t.type, t.schema, t.name);
        }
    }
    // Tuples compare by type, then schema, then name, which gives the row order. The catalog
    // column needs no place in the order because it is the same on every row.
    std::sort(found.begin(), found.end());
    for (const auto& [type, sch, name] : found) row(scope.system, sch, name, type);
}

void catalog_columns(const CatalogScope& scope, const Arg& catalog, const Arg& schema, const Arg& table,
                     const Arg& column, Result& result) {
    start(result, {{"TABLE_CAT", "VARCHAR(128)"},
                   {"TABLE_SCHEM", "VARCHAR(128)"},
                   {"TABLE_NAME", "VARCHAR(128)"},
                   {"COLUMN_NAME", "VARCHAR(128)"},
                   {"DATA_TYPE", "SMALLINT"},
                   {"TYPE_NAME", "VARCHAR(128)"},
                   {"COLUMN_SIZE", "INTEGER"},
                   {"BUFFER_LENGTH", "INTEGER"},
                   {"DECIMAL_DIGITS", "SMALLINT"},
                   {"NUM_PREC_RADIX", "SMALLINT"},
                   {"NULLABLE", "SMALLINT"},
                   {"REMARKS", "VARCHAR(254)"},
                   {"COLUMN_DEF", "VARCHAR(254)"},
                   {"SQL_DATA_TYPE", "SMALLINT"},
                   {"SQL_DATETIME_SUB", "SMALLINT"},
                   {"CHAR_OCTET_LENGTH", "INTEGER"},
                   {"ORDINAL_POSITION", "INTEGER"},
                   {"IS_NULLABLE", "VARCHAR(3)"}});
    // Libraries come sorted by schema and tables are sorted by name below. Each table's columns
    // keep their declared order, so rows run by schema, table and ordinal.
    if (!in_catalog(scope, catalog)) return;
    for (const Library& lib : libraries(scope)) {
        if (!matches(schema, lib.schema)) continue;
        std::vector<TableInfo> tables = read_tables(lib.file, lib.schema, scope.fold, true);
        std::sort(tables.begin(), tables.end(),
                  [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
        for (const TableInfo& t : tables) {
            if (!matches(table, t.name)) continue;
            // Counted before the column filter, so ORDINAL_POSITION stays the column's place in
            // its table even when earlier columns are filtered out.
            int64_t ordinal = 0;
            for (const ColumnInfo& c : t.columns) {
                ++ordinal;
                if (!matches(column, c.name)) continue;
                // A declaration `type_from_decl` cannot read, such as the empty one of an untyped
                // column, takes the type given for a null value instead.
                const ColumnType type = type_from_decl(c.decl).value_or(type_from_value(Cell{}, true));
                std::vector<Cell> r(result.columns.size());
                r[0] = text_cell(scope.system);
                r[1] = text_cell(t.schema);
                r[2] = text_cell(t.name);
                r[3] = text_cell(c.name);
                r[4] = int_cell(type.sql_type);
                r[5] = text_cell(type_name_of(type.sql_type));
                r[6] = int_cell(static_cast<int64_t>(type.size));
                r[7] = int_cell(static_cast<int64_t>(type.size));
                if (type.repr == Repr::Decimal || type.repr == Repr::Timestamp || type.repr == Repr::Integer)
                    r[8] = int_cell(type.digits);
                if (type.repr == Repr::Decimal || type.repr == Repr::Integer || type.repr == Repr::Float)
                    r[9] = int_cell(10);
                // A primary key column is reported non-nullable even without NOT NULL; IS_NULLABLE
                // below follows the same rule.
                r[10] = int_cell(c.not_null || c.pk_position > 0 ? SQL_NO_NULLS : SQL_NULLABLE);
                if (c.default_value) r[12] = text_cell(*c.default_value);
                const bool datetime =
                    type.repr == Repr::Date || type.repr == Repr::Time || type.repr == Repr::Timestamp;
                // Date and time types report the general SQL_DATETIME code plus a subcode.
                // SQL_DATETIME is 9 and SQL_TYPE_DATE is 91, so a DATE gets 91 - 90 = 1; TIME gets
                // 2 and TIMESTAMP 3.
                r[13] = int_cell(datetime ? SQL_DATETIME : type.sql_type);
                if (datetime) r[14] = int_cell(type.sql_type - SQL_DATETIME * 10);
                if (type.repr == Repr::Char || type.repr == Repr::VarChar || type.repr == Repr::Binary ||
                    type.repr == Repr::VarBinary)
                    r[15] = int_cell(static_cast<int64_t>(type.size));
                r[16] = int_cell(ordinal);
                r[17] = text_cell(c.not_null || c.pk_position > 0 ? "NO" : "YES");
                result.rows.push_back(std::move(r));
            }
        }
    }
}

void catalog_primary_keys(const CatalogScope& scope, const Arg& catalog, const Arg& schema, const Arg& table,
                          Result& result) {
    start(result, {{"TABLE_CAT", "VARCHAR(128)"},
                   {"TABLE_SCHEM", "VARCHAR(128)"},
                   {"TABLE_NAME", "VARCHAR(128)"},
                   {"COLUMN_NAME", "VARCHAR(128)"},
                   {"KEY_SEQ", "SMALLINT"},
                   {"PK_NAME", "VARCHAR(128)"}});
    // A table name is required. The catalog, schema and table arguments are compared exactly here,
    // not as patterns, and the catalog may be null, empty or the system's name.
    if (!table || (catalog && !catalog->empty() && *catalog != scope.system)) return;
    for (const Library& lib : libraries(scope)) {
        if (schema && *schema != lib.schema) continue;
        for (const TableInfo& t : read_tables(lib.file, lib.schema, scope.fold, true)) {
            if (t.name != *table) continue;
            std::vector<std::pair<int, std::string>> key;
            for (const ColumnInfo& c : t.columns)
                if (c.pk_position > 0) key.emplace_back(c.pk_position, c.name);
            // Sorting pairs by position gives KEY_SEQ order: `PRIMARY KEY (b, a)` gives b at 1,
            // then a at 2.
            std::sort(key.begin(), key.end());
            for (const auto& [position, name] : key) {
                std::vector<Cell> r(result.columns.size());
                r[0] = text_cell(scope.system);
                r[1] = text_cell(t.schema);
                r[2] = text_cell(t.name);
                r[3] = text_cell(name);
                r[4] = int_cell(position);
                // The key has no name of its own, so PK_ plus the table's reported name stands for
                // it, the same name `catalog_foreign_keys` gives as PK_NAME.
                r[5] = text_cell("PK_" + t.name);
                result.rows.push_back(std::move(r));
            }
        }
    }
}

namespace {

// ODBC's rule codes (SQL_CASCADE ...) for SQLite's words.
int64_t rule_code(const std::string& rule) {
    // Compared after upper-casing. Any other word, NO ACTION included, gives SQL_NO_ACTION.
    const std::string r = upper_ascii(rule);
    if (r == "CASCADE") return SQL_CASCADE;
    if (r == "RESTRICT") return SQL_RESTRICT;
    if (r == "SET NULL") return SQL_SET_NULL;
    if (r == "SET DEFAULT") return SQL_SET_DEFAULT;
    return SQL_NO_ACTION;
}

// Compares without ASCII case because foreign key parents are given as the CREATE text wrote them,
// while table names may be folded. The first match wins.
const TableInfo* table_named(const std::vector<TableInfo>& tables, const std::string& name) {
    for (const TableInfo& t : tables)
        if (upper_ascii(t.name) == upper_ascii(name)) return &t;
    return nullptr;
}

// A column's name as reported, found the way SQLite finds it (any case).
std::string column_named(const TableInfo* table, const std::string& name) {
    if (table != nullptr)
        for (const ColumnInfo& c : table->columns)
            if (upper_ascii(c.name) == upper_ascii(name)) return c.name;
    // With no table, or no matching column, the name is returned as given.
    return name;
}

// The primary key's columns ordered by their place in the key; empty when the table has none.
std::vector<std::string> primary_key_of(const TableInfo& table) {
    std::vector<std::pair<int, std::string>> key;
    for (const ColumnInfo& c : table.columns)
        if (c.pk_position > 0) key.emplace_back(c.pk_position, c.name);
    std::sort(key.begin(), key.end());
    std::vector<std::string> out;
    for (auto& [position, name] : key) out.push_back(std::move(name));
    return out;
}

// Db2 for i names a key its CREATE text leaves unnamed Q_<library>_<table>_<column>_<nnnnn>.
std::string generated_key_name(const TableInfo& t, const std::string& column, size_t number) {
    // Numbers are zero-padded to five digits and longer ones are left whole. Schema SALES, table
    // ORDERS, column CUST and number 2 give Q_SALES_ORDERS_CUST_00002.
    std::string n = std::to_string(number);
    return "Q_" + t.schema + "_" + t.name + "_" + column + "_" +
           std::string(5 - std::min<size_t>(5, n.size()), '0') + n;
}

}  // namespace

std::vector<ResolvedKeyColumn> resolved_foreign_keys(const std::vector<TableInfo>& tables,
                                                     const TableInfo& t) {
    std::vector<ResolvedKeyColumn> out;
    int keys = 0;
    // The number of keys is one more than the highest id seen; zero when the table has none.
    for (const ForeignKeyPart& part : t.foreign_keys) keys = std::max(keys, part.id + 1);
    for (const ForeignKeyPart& part : t.foreign_keys) {
        const TableInfo* parent = table_named(tables, part.parent);
        ResolvedKeyColumn column;
        column.parent = parent != nullptr ? parent->name : part.parent;
        // A key naming its parent columns has each one mapped to the parent's reported name. One
        // naming none takes the parent's primary key column at the same position. `to` stays empty
        // if the parent is not found or its key is shorter.
        if (part.to) {
            column.to = column_named(parent, *part.to);
        } else if (parent != nullptr) {
            const std::vector<std::string> key = primary_key_of(*parent);
            if (static_cast<size_t>(part.seq) < key.size()) column.to = key[static_cast<size_t>(part.seq)];
        }
        // SQLite numbers the keys from the last declared one.
        const size_t declared = static_cast<size_t>(keys - 1 - part.id);
        std::optional<std::string> name;
        // The CREATE-text names are used only when their count equals the key count. Otherwise
        // every key of the table gets a generated name.
        if (t.key_names.size() == static_cast<size_t>(keys)) name = t.key_names[declared];
        if (!name) {
            // A generated name carries the key's first column, the one with seq 0, and the key's
            // 1-based place in declared order. For keys = 2 and id 1 that is 00001.
            std::string first = part.from;
            for (const ForeignKeyPart& p : t.foreign_keys)
                if (p.id == part.id && p.seq == 0) first = p.from;
            name = generated_key_name(t, column_named(&t, first), declared + 1);
        }
        column.name = *name;
        column.from = column_named(&t, part.from);
        column.seq = part.seq;
        column.on_update = part.on_update;
        column.on_delete = part.on_delete;
        out.push_back(std::move(column));
    }
    return out;
}

void catalog_foreign_keys(const CatalogScope& scope, const Arg& pk_catalog, const Arg& pk_schema,
                          const Arg& pk_table, const Arg& fk_catalog, const Arg& fk_schema,
                          const Arg& fk_table, Result& result) {
    start(result, {{"PKTABLE_CAT", "VARCHAR(128)"},
                   {"PKTABLE_SCHEM", "VARCHAR(128)"},
                   {"PKTABLE_NAME", "VARCHAR(128)"},
                   {"PKCOLUMN_NAME", "VARCHAR(128)"},
                   {"FKTABLE_CAT", "VARCHAR(128)"},
                   {"FKTABLE_SCHEM", "VARCHAR(128)"},
                   {"FKTABLE_NAME", "VARCHAR(128)"},
                   {"FKCOLUMN_NAME", "VARCHAR(128)"},
                   {"KEY_SEQ", "SMALLINT"},
                   {"UPDATE_RULE", "SMALLINT"},
                   {"DELETE_RULE", "SMALLINT"},
                   {"FK_NAME", "VARCHAR(128)"},
                   {"PK_NAME", "VARCHAR(128)"},
                   {"DEFERRABILITY", "SMALLINT"}});
    // Catalogs are compared exactly; any other non-empty value means no rows at all.
    auto other_system = [&](const Arg& catalog) {
        return catalog && !catalog->empty() && *catalog != scope.system;
    };
    if (other_system(pk_catalog) || other_system(fk_catalog)) return;
    auto schema_taken = [](const Arg& schema, const std::string& lib) {
        return !schema || schema->empty() || *schema == lib;
    };
    // Sorted as ODBC has it: by the referenced table when the keys of one table are
    // asked for, else by the table that holds them; then by key and position.
    using Key = std::tuple<std::string, std::string, std::string, int64_t>;
    std::vector<std::pair<Key, std::vector<Cell>>> found;
    for (const Library& lib : libraries(scope)) {
        // A key refers to a table of its own library.
        if (!schema_taken(fk_schema, lib.schema) || !schema_taken(pk_schema, lib.schema)) continue;
        const std::vector<TableInfo> tables = read_tables(lib.file, lib.schema, scope.fold, true);
        for (const TableInfo& t : tables) {
            // Table names are compared exactly with the reported, possibly folded, names; a null
            // one takes every table or parent.
            if (fk_table && t.name != *fk_table) continue;
            for (const ResolvedKeyColumn& part : resolved_foreign_keys(tables, t)) {
                const std::string& parent_name = part.parent;
                if (pk_table && parent_name != *pk_table) continue;
                const TableInfo* parent = table_named(tables, part.parent);
                std::vector<Cell> r(result.columns.size());
                r[0] = text_cell(scope.system);
                r[1] = text_cell(lib.schema);
                r[2] = text_cell(parent_name);
                r[3] = text_cell(part.to);
                r[4] = text_cell(scope.system);
                r[5] = text_cell(t.schema);
                r[6] = text_cell(t.name);
                r[7] = text_cell(part.from);
                // SQLite's `seq` counts from 0 while KEY_SEQ counts from 1.
                r[8] = int_cell(part.seq + 1);
                r[9] = int_cell(rule_code(part.on_update));
                r[10] = int_cell(rule_code(part.on_delete));
                r[11] = text_cell(part.name);
                // PK_NAME is set only when the parent is found and has a primary key, using the
                // same PK_ name as `catalog_primary_keys`.
                if (parent != nullptr && !primary_key_of(*parent).empty())
                    r[12] = text_cell("PK_" + parent->name);
                r[13] = int_cell(SQL_NOT_DEFERRABLE);
                // The key name comes before `seq`, so the columns of one key stay together and in
                // order.
                Key key = fk_table && !pk_table ? Key{lib.schema, parent_name, part.name, part.seq}
                                                : Key{t.schema, t.name, part.name, part.seq};
                found.emplace_back(std::move(key), std::move(r));
            }
        }
    }
    // Stable, so rows with equal keys keep the order they were read in.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, row] : found) result.rows.push_back(std::move(row));
}

}  // namespace kdrv
