/*
 * Builds a Db2 for i style catalog inside SQLite, in the in-memory schemas QSYS2 and SYSIBM, from
 * the library files a connection can see. refresh_catalog attaches those schemas once, empties
 * their tables, and then has CatalogWriter fill them for each library. For each library,
 * read_tables supplies the tables and views and read_extras reads keys, indexes, comments and
 * sequences straight from the library file; db2_type turns each declared type into catalog words.
 * comment_on runs COMMENT ON statements by keeping remarks in a KDRV_COMMENTS table, which
 * read_extras reads on the next refresh. names_catalog tells whether a statement mentions either
 * catalog schema.
 */
#include "catalog.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

#include "database.h"
#include "db2_forms.h"
#include "lexer.h"
#include "table_catalog.h"
#include "text.h"

namespace kdrv {

namespace {

// A primary key, unique constraint or unique index of one table, with its columns in key order. An
// empty constraint_type marks a unique index from CREATE UNIQUE INDEX: keys() writes it to
// SQLSPECIALCOLUMNS only, never to SYSCST or SYSKEYCST.
struct KeyColumns {
    std::string constraint_type;  // "PRIMARY KEY" or "UNIQUE"; empty for a unique index
    // The name written to SYSCST: the one the CREATE text gives, a made-up PK_ or UQ_ name, or the
    // index's own name.
    std::string name;
    std::vector<std::string> columns;
};

// An index of CREATE INDEX: its columns and whether each is descending.
struct IndexInfo {
    std::string name;
    bool unique = false;
    // Pairs of (column name, descending), in index key order.
    std::vector<std::pair<std::string, bool>> columns;
};

// What a library file holds beyond the tables' columns: keys, indexes and comments.
struct LibraryExtras {
    std::map<std::string, std::vector<KeyColumns>> keys;  // by table, primary key first
    std::map<std::string, std::vector<IndexInfo>> indexes;
    std::map<std::pair<std::string, std::string>, std::string> comments;  // (table, column or "")
    std::vector<std::vector<std::string>> sequences;                      // KDRV_SEQUENCES rows (sequences.h)
};

// Runs a query on a library file and hands each row's text columns to `row`.
template <class Row>
void each_row(sqlite3* db, const std::string& sql, Row row) {
    // A query that fails to prepare yields no rows and reports nothing, so a missing KDRV_ table
    // reads as empty. NULL columns arrive as empty strings, so callers can't tell NULL from ''.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> values;
        for (int k = 0; k < sqlite3_column_count(st); ++k) {
            const unsigned char* v = sqlite3_column_text(st, k);
            values.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
        }
        row(values);
    }
    sqlite3_finalize(st);
}

std::string delimited(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The names the CREATE text gives its primary key and unique constraints ("CONSTRAINT name
// PRIMARY KEY|UNIQUE (columns)"), with their columns upper-cased for matching.
struct NamedKey {
    std::string type, name;
    std::vector<std::string> columns;
};

// Tokenizes the CREATE text without comments and looks at each CONSTRAINT word: the next token is
// the name and the one after is the type. The columns are the word and quoted tokens up to the
// first ")". Example: CONSTRAINT pk1 PRIMARY KEY (a, "b") with fold gives {PRIMARY KEY, PK1, {A,
// B}}. Column names are upper-cased whatever fold is; the key name keeps its case only when
// delimited.
std::vector<NamedKey> named_keys(std::string_view create, bool fold) {
    std::vector<Token> tokens;
    size_t pos = 0;
    while (auto t = next_token(create, pos))
        if (t->kind != Token::Comment) tokens.push_back(*t);
    auto word = [&](size_t i) { return i < tokens.size() ? word_of(create, tokens[i]) : std::string(); };
    // No bounds check: callers pass i + 1, which the loop bound keeps in range, or a k they have
    // already checked.
    auto name_at = [&](size_t i) {
        if (auto delimited = delimited_name(create, tokens[i])) return *delimited;
        const std::string text(tokens[i].text(create));
        return fold ? upper_ascii(text) : text;
    };
    std::vector<NamedKey> keys;
    // The bound needs at least a name, a type and one more token after CONSTRAINT.
    for (size_t i = 0; i + 3 < tokens.size(); ++i) {
        if (word(i) != "CONSTRAINT") continue;
        size_t k = i + 2;
        NamedKey key{word(k) == "PRIMARY"  ? "PRIMARY KEY"
                     : word(k) == "UNIQUE" ? "UNIQUE"
                                           : "",
                     name_at(i + 1),
                     {}};
        // CHECK, FOREIGN KEY and any other constraint types are skipped.
        if (key.type.empty()) continue;
        // Moves past PRIMARY KEY (two tokens) or UNIQUE (one) to where "(" must come.
        k += key.type == "PRIMARY KEY" ? 2 : 1;
        if (k >= tokens.size() || tokens[k].text(create) != "(") continue;
        for (++k; k < tokens.size() && tokens[k].text(create) != ")"; ++k)
            if (tokens[k].kind == Token::Word || tokens[k].kind == Token::Quoted)
                key.columns.push_back(upper_ascii(name_at(k)));
        keys.push_back(std::move(key));
    }
    return keys;
}

// The name the CREATE text gives the key of these columns, or `fallback`.
std::string key_name(const std::vector<NamedKey>& named, const std::string& type,
                     const std::vector<std::string>& columns, std::string fallback) {
    // The first named key of the same type whose columns match in the same order, upper-case
    // compared, gives the name. Example: pk columns {id} match CONSTRAINT PKORD PRIMARY KEY (ID)
    // and yield PKORD. With no match, the fallback, such as PK_ORDERS, is returned.
    for (const NamedKey& key : named) {
        if (key.type != type || key.columns.size() != columns.size()) continue;
        bool same = true;
        for (size_t k = 0; k < columns.size(); ++k) same = same && key.columns[k] == upper_ascii(columns[k]);
        if (same) return key.name;
    }
    return fallback;
}

// Opens the library file read-only. If it can't be opened, the result is empty: no keys, indexes,
// comments or sequences.
LibraryExtras read_extras(const std::filesystem::path& file, bool fold) {
    LibraryExtras extras;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before
        // returning.
        sqlite3_close(db);
        return extras;
    }
    // Waits up to ten seconds for a lock held by another connection before a read gives up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    // A name delimited in the text that made its object keeps its case; any other is folded.
    auto name_in = [&](const std::string& create, const std::string& n) {
        // Example with fold: a table made by CREATE TABLE "Orders" keeps Orders, and one made by
        // CREATE TABLE orders becomes ORDERS. The test is a substring search over the whole CREATE
        // text.
        return fold && create.find(delimited(n)) == std::string::npos ? upper_ascii(n) : n;
    };
    std::vector<std::pair<std::string, std::string>> tables;  // name, CREATE text
    // User tables only: names matching sqlite_% or KDRV_% are left out, which keeps the driver's
    // own KDRV_COMMENTS and KDRV_SEQUENCES out of the catalog.
    each_row(
        db,
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT "
        "LIKE 'KDRV_%' ORDER BY name",
        [&](const std::vector<std::string>& r) { tables.emplace_back(r[0], r[1]); });
    for (const auto& [table, create] : tables) {
        const std::string reported = name_in(create, table);
        // Creates the table's entry even when it ends up with no keys, so library() then calls
        // keys() with an empty list.
        std::vector<KeyColumns>& keys = extras.keys[reported];
        std::vector<std::pair<int, std::string>> pk;
        // table_info's sixth column is the column's 1-based place in the primary key, or 0 when
        // the column isn't part of it.
        each_row(db, "PRAGMA table_info(" + delimited(table) + ")", [&](const std::vector<std::string>& r) {
            int position = std::atoi(r[5].c_str());
            if (position > 0) pk.emplace_back(position, name_in(create, r[1]));
        });
        // Sorting by that place puts columns in key order: PRIMARY KEY (b, a) gives b then a. This
        // also makes the primary key the first entry in keys, which keys() relies on.
        std::sort(pk.begin(), pk.end());
        const std::vector<NamedKey> named = named_keys(create, fold);
        if (!pk.empty()) {
            KeyColumns key{"PRIMARY KEY", "", {}};
            for (auto& [position, column] : pk) key.columns.push_back(column);
            key.name = key_name(named, "PRIMARY KEY", key.columns, "PK_" + reported);
            keys.push_back(std::move(key));
        }
        // Numbers the unique constraints of this table in index_list order, for the UQ_ fallback
        // names.
        int unique_constraints = 0;
        each_row(db, "PRAGMA index_list(" + delimited(table) + ")", [&](const std::vector<std::string>& r) {
            // seq, name, unique, origin (c: CREATE INDEX, u: UNIQUE constraint, pk), partial
            if (r[3] == "pk") return;
            // Stays empty for an automatic index behind a UNIQUE constraint, whose sqlite_master
            // sql is NULL; name_in then folds its name.
            std::string index_sql;
            each_row(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = " + delimited(r[1]),
                     [&](const std::vector<std::string>& x) { index_sql = x[0]; });
            // Only indexes made by CREATE INDEX go to SYSINDEXES and SYSKEYS; indexes behind
            // constraints don't.
            if (r[3] == "c") {
                IndexInfo index{name_in(index_sql, r[1]), r[2] == "1", {}};
                // index_xinfo also lists the rowid and other auxiliary entries; key = 1 keeps only
                // the key columns.
                each_row(db, "PRAGMA index_xinfo(" + delimited(r[1]) + ")",
                         [&](const std::vector<std::string>& c) {
                             // seqno, cid, name, desc, coll, key
                             if (c[5] == "1") index.columns.emplace_back(name_in(create, c[2]), c[3] == "1");
                         });
                extras.indexes[reported].push_back(index);
            }
            // Non-unique indexes stop here. Unique ones, whether from a UNIQUE constraint or
            // CREATE UNIQUE INDEX, also become keys.
            if (r[2] != "1") return;
            KeyColumns key;
            key.constraint_type = r[3] == "u" ? "UNIQUE" : "";
            // The counter grows for every UNIQUE constraint, named or not. So the second UNIQUE of
            // ORDERS falls back to UQ_ORDERS_2 even when the first had its own name.
            key.name = r[3] == "u" ? "UQ_" + reported + "_" + std::to_string(++unique_constraints)
                                   : name_in(index_sql, r[1]);
            // index_info lists only the key columns, in key order; the third value is the column
            // name.
            each_row(
                db, "PRAGMA index_info(" + delimited(r[1]) + ")",
                [&](const std::vector<std::string>& c) { key.columns.push_back(name_in(create, c[2])); });
            // A CONSTRAINT name in the CREATE text with the same columns replaces the UQ_
            // fallback.
            if (r[3] == "u") key.name = key_name(named, "UNIQUE", key.columns, key.name);
            keys.push_back(std::move(key));
        });
    }
    // Column order matters: library() reads s[0] to s[8] in this order. CACHE is read as text, so
    // a cache of 0 arrives as "0".
    each_row(db,
             "SELECT NAME, DATA_TYPE, START, INCREMENT, MINIMUM, MAXIMUM, CYCLE, CACHE, ORDERED FROM "
             "KDRV_SEQUENCES ORDER BY NAME",
             [&](const std::vector<std::string>& r) { extras.sequences.push_back(r); });
    each_row(db, "SELECT TABLE_NAME, COLUMN_NAME, REMARK FROM KDRV_COMMENTS",
             [&](const std::vector<std::string>& r) {
                 // Keyed by (table, column), with an empty column for a table comment. A later row
                 // for the same pair replaces an earlier one.
                 extras.comments[{r[0], r[1]}] = r[2];
             });
    sqlite3_close(db);
    return extras;
}

// A column's declared type in the catalog's words: SYSCOLUMNS.DATA_TYPE, LENGTH,
// NUMERIC_SCALE, NUMERIC_PRECISION and CCSID as Db2 for i gives them.
struct Db2Type {
    // Each name is at most eight characters, the width of SYSCOLUMNS.DATA_TYPE; hence VARG, VARBIN
    // and TIMESTMP.
    std::string data_type;
    // Each one left empty becomes NULL in SYSCOLUMNS, through number().
    std::optional<int64_t> length, scale, precision, ccsid;
};

// The type name is the leading run of letters, digits and underscores. Each run of digits before
// the first ")" is an argument. Example: "decimal(9, 2)" gives DECIMAL with args {9, 2}, so length
// 9, scale 2 and precision 9. "VARCHAR(40) NOT NULL" gives VARCHAR with length 40 and CCSID 37.
Db2Type db2_type(const std::string& declared) {
    const std::string decl = upper_ascii(declared);
    size_t name_end = 0;
    while (name_end < decl.size() &&
           (std::isalnum(static_cast<unsigned char>(decl[name_end])) || decl[name_end] == '_'))
        ++name_end;
    const std::string name = decl.substr(0, name_end);
    std::vector<int64_t> args;
    if (size_t open = decl.find('('); open != std::string::npos)
        for (size_t at = open + 1; at < decl.size() && decl[at] != ')'; ++at)
            if (std::isdigit(static_cast<unsigned char>(decl[at]))) {
                // atoll reads the whole run of digits; the inner loop then steps past the rest of
                // it, so 40 is read once and not again as 0.
                args.push_back(std::atoll(decl.c_str() + at));
                while (at + 1 < decl.size() && std::isdigit(static_cast<unsigned char>(decl[at + 1]))) ++at;
            }
    auto arg = [&](size_t k, int64_t fallback) { return k < args.size() ? args[k] : fallback; };
    // For text types, the length comes from the first argument or the fallback. Scale and
    // precision stay empty, and the CCSID is the one given.
    auto text = [&](const char* type, int64_t fallback, int64_t ccsid) {
        return Db2Type{type, arg(0, fallback), std::nullopt, std::nullopt, ccsid};
    };
    // Integer types have a fixed byte length, scale 0 and their decimal digit count as precision.
    if (name == "SMALLINT") return {"SMALLINT", 2, 0, 5, std::nullopt};
    if (name == "INTEGER" || name == "INT") return {"INTEGER", 4, 0, 10, std::nullopt};
    if (name == "BIGINT") return {"BIGINT", 8, 0, 19, std::nullopt};
    if (name == "DECIMAL" || name == "DEC" || name == "NUMERIC") {
        // Precision defaults to 5 and scale to 0, and the length equals the precision. Example:
        // DECIMAL gives {DECIMAL, 5, 0, 5}.
        const int64_t precision = arg(0, 5);
        return {name == "NUMERIC" ? "NUMERIC" : "DECIMAL", precision, arg(1, 0), precision, std::nullopt};
    }
    if (name == "REAL") return {"FLOAT", 4, std::nullopt, 24, std::nullopt};
    if (name == "DOUBLE" || name == "FLOAT") return {"FLOAT", 8, std::nullopt, 53, std::nullopt};
    if (name == "DECFLOAT") {
        const int64_t digits = arg(0, 34);
        // DECFLOAT(16) takes 8 bytes; any other digit count, including the default 34, takes 16.
        return {"DECFLOAT", digits == 16 ? 8 : 16, std::nullopt, digits, std::nullopt};
    }
    if (name == "CHAR" || name == "CHARACTER") return text("CHAR", 1, 37);
    if (name == "VARCHAR") return text("VARCHAR", 1, 37);
    if (name == "CLOB") return text("CLOB", 1048576, 37);
    if (name == "GRAPHIC") return text("GRAPHIC", 1, 13488);
    if (name == "NCHAR") return text("GRAPHIC", 1, 1200);
    if (name == "VARGRAPHIC") return text("VARG", 1, 13488);
    if (name == "NVARCHAR") return text("VARG", 1, 1200);
    if (name == "DBCLOB") return text("DBCLOB", 1048576, 13488);
    if (name == "BINARY") return {"BINARY", arg(0, 1), std::nullopt, std::nullopt, std::nullopt};
    if (name == "VARBINARY") return {"VARBIN", arg(0, 1), std::nullopt, std::nullopt, std::nullopt};
    if (name == "BLOB") return {"BLOB", arg(0, 1048576), std::nullopt, std::nullopt, std::nullopt};
    if (name == "DATE") return {"DATE", 4, std::nullopt, std::nullopt, std::nullopt};
    if (name == "TIME") return {"TIME", 3, std::nullopt, std::nullopt, std::nullopt};
    if (name == "TIMESTAMP") return {"TIMESTMP", 10, std::nullopt, std::nullopt, std::nullopt};
    if (name == "BOOLEAN") return {"BOOLEAN", 1, std::nullopt, std::nullopt, std::nullopt};
    // Any name not listed above, TEXT for one, also ends up here.
    return text("VARCHAR", 32739, 37);  // a column SQLite made without a type
}

// The text after a view's AS: the query it stands for, as SYSVIEWS.VIEW_DEFINITION gives it.
std::string view_definition(const std::string& create) {
    size_t pos = 0;
    while (auto t = next_token(create, pos))
        if (word_of(create, *t) == "AS") return trim(std::string_view(create).substr(t->end));
    return create;
}

// Keeps only the first ten characters, upper-cased: CUSTOMER_ORDERS becomes CUSTOMER_O. Two names
// sharing their first ten characters get the same system name.
std::string system_name(const std::string& name) { return upper_ascii(name.substr(0, 10)); }

// May run several statements in one call; those before a failing statement stay applied.
bool exec(sqlite3* db, const std::string& sql, Diag& error) {
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    error = map_sqlite_error(db, rc);
    return false;
}

}  // namespace

bool names_catalog(std::string_view sql) {
    // A plain scan: every statement passes here, bulk statements of many kilobytes too.
    const std::string text = upper_ascii(sql);
    for (std::string_view schema : {"QSYS2", "SYSIBM"}) {
        // Searches on from at + 1, so every occurrence is tested. Example: "from qsys2 .
        // systables" is true, while "MYQSYS2.T" is false because Y comes before the schema.
        for (size_t at = text.find(schema); at != std::string::npos; at = text.find(schema, at + 1)) {
            const bool starts_word =
                at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_' ||
                             text[at - 1] == '$' || text[at - 1] == '#' || text[at - 1] == '@');
            size_t next = at + schema.size();
            // Only spaces, tabs and newlines may come between the schema and its dot.
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n'))
                ++next;
            if (starts_word && next < text.size() && text[next] == '.') return true;
        }
    }
    return false;
}

namespace {

using Values = std::vector<std::optional<std::string>>;

// An empty value becomes SQL NULL once put() binds it.
std::optional<std::string> number(const std::optional<int64_t>& value) {
    return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
}

// Inserts one row; absent values are NULL.
bool put(sqlite3* db, const char* table, const Values& values, Diag& error) {
    // One "?" per value, so the count of values must equal the target table's column count, or
    // prepare fails and put returns the error.
    std::string sql = std::string("INSERT INTO ") + table + " VALUES (";
    for (size_t k = 0; k < values.size(); ++k) sql += k == 0 ? "?" : ",?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (size_t k = 0; rc == SQLITE_OK && k < values.size(); ++k) {
        if (values[k]) {
            // SQLITE_TRANSIENT has SQLite copy the text, so the bound strings need not outlive the
            // step.
            sqlite3_bind_text(st, static_cast<int>(k + 1), values[k]->c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(st, static_cast<int>(k + 1));
        }
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    sqlite3_finalize(st);
    // A successful INSERT step returns SQLITE_DONE. Any prepare or step code lands here and is
    // mapped into error.
    if (rc == SQLITE_DONE) return true;
    error = map_sqlite_error(db, rc);
    return false;
}

// The catalog's tables, with Db2 for i's column names (the ones the system and its
// clients read; Db2 has more).
constexpr const char* kCatalogTables =
    "ATTACH DATABASE ':memory:' AS QSYS2;"
    "ATTACH DATABASE ':memory:' AS SYSIBM;"
    "CREATE TABLE QSYS2.SYSSCHEMAS(SCHEMA_NAME VARCHAR(128), SCHEMA_OWNER VARCHAR(128), SCHEMA_CREATOR "
    "VARCHAR(128), SCHEMA_TEXT VARCHAR(50), SYSTEM_SCHEMA_NAME VARCHAR(10));"
    "CREATE TABLE QSYS2.SYSTABLES(TABLE_NAME VARCHAR(128), TABLE_OWNER VARCHAR(128), TABLE_TYPE CHAR(1),"
    " COLUMN_COUNT INTEGER, TABLE_TEXT VARCHAR(50), LONG_COMMENT VARCHAR(2000), TABLE_SCHEMA VARCHAR(128),"
    " SYSTEM_TABLE_NAME CHAR(10), SYSTEM_TABLE_SCHEMA CHAR(10), FILE_TYPE CHAR(1));"
    "CREATE TABLE QSYS2.SYSVIEWS(TABLE_NAME VARCHAR(128), TABLE_OWNER VARCHAR(128), VIEW_DEFINITION "
    "VARCHAR(10000), IS_UPDATABLE CHAR(1), TABLE_SCHEMA VARCHAR(128), SYSTEM_VIEW_NAME CHAR(10),"
    " SYSTEM_VIEW_SCHEMA CHAR(10));"
    "CREATE TABLE QSYS2.SYSCOLUMNS(COLUMN_NAME VARCHAR(128), TABLE_NAME VARCHAR(128), TABLE_OWNER "
    "VARCHAR(128), ORDINAL_POSITION INTEGER, DATA_TYPE VARCHAR(8), LENGTH INTEGER, NUMERIC_SCALE INTEGER,"
    " IS_NULLABLE CHAR(1), HAS_DEFAULT CHAR(1), COLUMN_DEFAULT VARCHAR(2000), LONG_COMMENT VARCHAR(2000),"
    " NUMERIC_PRECISION INTEGER, CCSID INTEGER, TABLE_SCHEMA VARCHAR(128), SYSTEM_COLUMN_NAME CHAR(10),"
    " IS_IDENTITY VARCHAR(3), IDENTITY_GENERATION VARCHAR(10), IDENTITY_START BIGINT, IDENTITY_INCREMENT "
    "BIGINT, IDENTITY_MINIMUM BIGINT, IDENTITY_MAXIMUM BIGINT, IDENTITY_CYCLE VARCHAR(3), IDENTITY_CACHE "
    "INTEGER);"
    "CREATE TABLE QSYS2.SYSCST(CONSTRAINT_SCHEMA VARCHAR(128), CONSTRAINT_NAME VARCHAR(128),"
    " CONSTRAINT_TYPE VARCHAR(11), TABLE_SCHEMA VARCHAR(128), TABLE_NAME VARCHAR(128));"
    "CREATE TABLE QSYS2.SYSKEYCST(CONSTRAINT_SCHEMA VARCHAR(128), CONSTRAINT_NAME VARCHAR(128),"
    " TABLE_SCHEMA VARCHAR(128), TABLE_NAME VARCHAR(128), COLUMN_NAME VARCHAR(128),"
    " COLUMN_POSITION INTEGER, ORDINAL_POSITION INTEGER);"
    "CREATE TABLE QSYS2.SYSREFCST(CONSTRAINT_SCHEMA VARCHAR(128), CONSTRAINT_NAME VARCHAR(128),"
    " UNIQUE_CONSTRAINT_SCHEMA VARCHAR(128), UNIQUE_CONSTRAINT_NAME VARCHAR(128), MATCH_OPTION VARCHAR(7),"
    " UPDATE_RULE VARCHAR(11), DELETE_RULE VARCHAR(11));"
    "CREATE TABLE QSYS2.SYSINDEXES(INDEX_NAME VARCHAR(128), INDEX_OWNER VARCHAR(128), TABLE_NAME "
    "VARCHAR(128), TABLE_OWNER VARCHAR(128), IS_UNIQUE CHAR(1), COLUMN_COUNT INTEGER, INDEX_SCHEMA "
    "VARCHAR(128), TABLE_SCHEMA VARCHAR(128), SYSTEM_INDEX_NAME CHAR(10), SYSTEM_INDEX_SCHEMA CHAR(10));"
    "CREATE TABLE QSYS2.SYSKEYS(INDEX_SCHEMA VARCHAR(128), INDEX_NAME VARCHAR(128), COLUMN_NAME "
    "VARCHAR(128), COLUMN_POSITION INTEGER, ORDINAL_POSITION INTEGER, ORDERING CHAR(1), SYSTEM_COLUMN_NAME "
    "CHAR(10));"
    "CREATE TABLE QSYS2.SYSSEQUENCES(SEQUENCE_SCHEMA VARCHAR(128), SEQUENCE_NAME VARCHAR(128),"
    " SEQUENCE_DEFINER VARCHAR(128), DATA_TYPE VARCHAR(128), START BIGINT, INCREMENT BIGINT,"
    " MINIMUM_VALUE BIGINT, MAXIMUM_VALUE BIGINT, CYCLE_OPTION VARCHAR(3), CACHE INTEGER,"
    " \"ORDER\" VARCHAR(3), LONG_COMMENT VARCHAR(2000));"
    "CREATE TABLE SYSIBM.SQLSPECIALCOLUMNS(SCOPE SMALLINT, COLUMN_NAME VARCHAR(128), DATA_TYPE SMALLINT,"
    " TYPE_NAME VARCHAR(128), COLUMN_SIZE INTEGER, BUFFER_LENGTH INTEGER, DECIMAL_DIGITS SMALLINT,"
    " PSEUDO_COLUMN SMALLINT, TABLE_CAT VARCHAR(128), TABLE_SCHEM VARCHAR(128), TABLE_NAME VARCHAR(128));"
    // the one-row table Db2 users select expressions from
    "CREATE TABLE SYSIBM.SYSDUMMY1(IBMREQD CHAR(1)); INSERT INTO SYSIBM.SYSDUMMY1 VALUES ('Y')";

// Clears the rows but keeps the tables, so each refresh rebuilds the catalog from scratch.
// SYSDUMMY1 isn't listed, so its one row stays.
constexpr const char* kEmptyCatalog =
    "DELETE FROM QSYS2.SYSSCHEMAS; DELETE FROM QSYS2.SYSTABLES; DELETE FROM QSYS2.SYSVIEWS;"
    "DELETE FROM QSYS2.SYSCOLUMNS; DELETE FROM QSYS2.SYSCST; DELETE FROM QSYS2.SYSKEYCST;"
    "DELETE FROM QSYS2.SYSREFCST; DELETE FROM QSYS2.SYSINDEXES; DELETE FROM QSYS2.SYSKEYS;"
    "DELETE FROM QSYS2.SYSSEQUENCES; DELETE FROM SYSIBM.SQLSPECIALCOLUMNS";

// Writes one library's rows into the attached catalog. owner fills every owner, creator and
// definer column. Each method returns false at the first failing put, with error already filled,
// and leaves the rows written so far in place.
struct CatalogWriter {
    sqlite3* db;
    std::string owner;
    Diag& error;

    // Writes one SYSCOLUMNS row per column, numbered from 1 in the order read_tables gives.
    bool columns(const TableInfo& t, const LibraryExtras& extras) {
        int64_t ordinal = 0;
        for (const ColumnInfo& c : t.columns) {
            const std::optional<IdentityInfo> identity = identity_of(t.create, c.name);
            // An identity column is described by the type its identity clause declares, not by
            // c.decl.
            const Db2Type type = db2_type(identity ? identity->type : c.decl);
            // Primary key and identity columns count as NOT NULL even without NOT NULL in the
            // text.
            const bool not_null = c.not_null || c.pk_position > 0 || identity;
            auto comment = extras.comments.find({t.name, c.name});
            Values row{c.name,
                       t.name,
                       owner,
                       std::to_string(++ordinal),
                       type.data_type,
                       number(type.length),
                       number(type.scale),
                       not_null ? "N" : "Y",
                       identity          ? "I"
                       : c.default_value ? "Y"
                                         : "N",
                       identity ? std::nullopt : c.default_value,
                       comment != extras.comments.end() ? std::optional(comment->second) : std::nullopt,
                       number(type.precision),
                       number(type.ccsid),
                       t.schema,
                       system_name(c.name),
                       identity ? "YES" : "NO"};
            if (identity) {
                row.insert(row.end(), {identity->generation, std::to_string(identity->start),
                                       std::to_string(identity->increment), number(identity->minimum),
                                       number(identity->maximum), identity->cycle ? "YES" : "NO",
                                       number(identity->cache)});
            } else {
                // Seven NULL identity values keep the row at the table's 23 columns.
                row.resize(row.size() + 7);
            }
            if (!put(db, "QSYS2.SYSCOLUMNS", row, error)) return false;
        }
        return true;
    }

    // Each real constraint gets a SYSCST row and one SYSKEYCST row per column, with
    // COLUMN_POSITION and ORDINAL_POSITION both its 1-based key place. has_primary_key relies on
    // read_extras putting the primary key first.
    bool keys(const TableInfo& t, const std::vector<KeyColumns>& keys) {
        const bool has_primary_key = !keys.empty() && keys.front().constraint_type == "PRIMARY KEY";
        for (const KeyColumns& key : keys) {
            if (!key.constraint_type.empty()) {
                if (!put(db, "QSYS2.SYSCST", {t.schema, key.name, key.constraint_type, t.schema, t.name},
                         error))
                    return false;
                for (size_t k = 0; k < key.columns.size(); ++k) {
                    const std::string position = std::to_string(k + 1);
                    if (!put(db, "QSYS2.SYSKEYCST",
                             {t.schema, key.name, t.schema, t.name, key.columns[k], position, position},
                             error))
                        return false;
                }
            }
            // The best row identifier: the primary key when there is one, else every unique key.
            if (has_primary_key && key.constraint_type != "PRIMARY KEY") continue;
            // Every column goes in with the same fixed values, VARCHAR among them, whatever its
            // declared type. Example: PK (id) plus UNIQUE (code) gives only id, while no primary
            // key with UNIQUE (a) and UNIQUE (b) gives a and b.
            for (const std::string& column : key.columns)
                if (!put(db, "SYSIBM.SQLSPECIALCOLUMNS",
                         {"2", column, "12", "VARCHAR", "0", "0", "0", "1", "", t.schema, t.name}, error))
                    return false;
        }
        return true;
    }

    // resolved_foreign_keys yields one entry per key column. When the key name changes, the key's
    // SYSCST and SYSREFCST rows are written once, so a key's columns must come consecutively. Each
    // column then gets a SYSKEYCST row.
    bool foreign_keys(const std::vector<TableInfo>& tables, const TableInfo& t,
                      const std::map<std::string, std::vector<KeyColumns>>& all_keys) {
        std::string current;
        for (const ResolvedKeyColumn& part : resolved_foreign_keys(tables, t)) {
            if (part.name != current) {
                current = part.name;
                // the key it refers to: the parent's primary key, else the unique key of those columns
                std::string parent_key;
                // Takes the parent's first constraint. A later non-primary key whose first column
                // is the referenced column replaces it. Example: parent PK (id) and UNIQUE (code),
                // reference to code → the unique key's name; reference to id → the PK's name. Only
                // the first column is compared. parent_key stays empty when the parent has no
                // entry in this library's keys.
                if (auto found = all_keys.find(part.parent); found != all_keys.end())
                    for (const KeyColumns& key : found->second)
                        if (!key.constraint_type.empty() &&
                            (parent_key.empty() || key.columns.front() == part.to))
                            parent_key = parent_key.empty() || key.constraint_type != "PRIMARY KEY"
                                             ? key.name
                                             : parent_key;
                // An empty rule becomes NO ACTION; others are upper-cased, cascade to CASCADE.
                auto rule = [](const std::string& r) {
                    return r.empty() ? std::string("NO ACTION") : upper_ascii(r);
                };
                // UNIQUE_CONSTRAINT_SCHEMA is written as the child's own schema.
                if (!put(db, "QSYS2.SYSCST", {t.schema, part.name, "FOREIGN KEY", t.schema, t.name}, error) ||
                    !put(db, "QSYS2.SYSREFCST",
                         {t.schema, part.name, t.schema, parent_key, "NONE", rule(part.on_update),
                          rule(part.on_delete)},
                         error))
                    return false;
            }
            // seq counts from 0, while SYSKEYCST positions count from 1.
            const std::string position = std::to_string(part.seq + 1);
            if (!put(db, "QSYS2.SYSKEYCST",
                     {t.schema, part.name, t.schema, t.name, part.from, position, position}, error))
                return false;
        }
        return true;
    }

    // One SYSINDEXES row per index, with IS_UNIQUE U or D. Then one SYSKEYS row per key column,
    // with ORDERING D or A.
    bool indexes(const TableInfo& t, const std::vector<IndexInfo>& indexes) {
        for (const IndexInfo& index : indexes) {
            if (!put(db, "QSYS2.SYSINDEXES",
                     {index.name, owner, t.name, owner, index.unique ? "U" : "D",
                      std::to_string(index.columns.size()), t.schema, t.schema, system_name(index.name),
                      system_name(t.schema)},
                     error))
                return false;
            for (size_t k = 0; k < index.columns.size(); ++k) {
                const auto& [column, descending] = index.columns[k];
                // The column's 1-based place in the table, found by exact name; it stays 0 when no
                // table column has that name.
                int64_t table_position = 0;
                for (size_t c = 0; c < t.columns.size(); ++c)
                    if (t.columns[c].name == column) table_position = static_cast<int64_t>(c + 1);
                if (!put(db, "QSYS2.SYSKEYS",
                         {t.schema, index.name, column, std::to_string(table_position), std::to_string(k + 1),
                          descending ? "D" : "A", system_name(column)},
                         error))
                    return false;
            }
        }
        return true;
    }

    // Writes the schema row, reads the tables and the file's extras, writes the sequences, and
    // then each table. Views get SYSTABLES, SYSCOLUMNS and SYSVIEWS rows but no keys or indexes.
    bool library(const Library& lib, bool fold) {
        if (!put(db, "QSYS2.SYSSCHEMAS", {lib.schema, owner, owner, std::nullopt, system_name(lib.schema)},
                 error))
            return false;
        const std::vector<TableInfo> tables = read_tables(lib.file, lib.schema, fold, true);
        const LibraryExtras extras = read_extras(lib.file, fold);
        // The twelve values follow SYSSEQUENCES' columns. A CACHE of "0" is written as NULL, and
        // LONG_COMMENT is always NULL.
        for (const std::vector<std::string>& s : extras.sequences)
            if (!put(db, "QSYS2.SYSSEQUENCES",
                     {lib.schema, s[0], owner, s[1], s[2], s[3], s[4], s[5], s[6],
                      s[7] == "0" ? std::nullopt : std::optional(s[7]), s[8], std::nullopt},
                     error))
                return false;
        for (const TableInfo& t : tables) {
            const bool view = t.type == "VIEW";
            // A table's own comment is stored under an empty column name.
            auto comment = extras.comments.find({t.name, ""});
            if (!put(db, "QSYS2.SYSTABLES",
                     {t.name, owner, view ? "V" : "T", std::to_string(t.columns.size()), std::nullopt,
                      comment != extras.comments.end() ? std::optional(comment->second) : std::nullopt,
                      t.schema, system_name(t.name), system_name(t.schema), "D"},
                     error) ||
                !columns(t, extras))
                return false;
            if (view) {
                if (!put(db, "QSYS2.SYSVIEWS",
                         {t.name, owner, view_definition(t.create), "N", t.schema, system_name(t.name),
                          system_name(t.schema)},
                         error))
                    return false;
                continue;
            }
            // extras is keyed by the names read_extras reports, so keys and indexes appear only
            // where read_tables gives a table the same name. The keys map holds every table of the
            // library, which foreign_keys needs for parents.
            auto found = extras.keys.find(t.name);
            if (found != extras.keys.end() && !keys(t, found->second)) return false;
            if (!foreign_keys(tables, t, extras.keys)) return false;
            auto indexed = extras.indexes.find(t.name);
            if (indexed != extras.indexes.end() && !indexes(t, indexed->second)) return false;
        }
        return true;
    }
};

}  // namespace

// Runs only COMMENT ON TABLE and COMMENT ON COLUMN. For any other statement it returns true with
// handled false and touches nothing. A name part is kept as delimited, or upper-cased when fold is
// set.
bool comment_on(sqlite3* db, std::string_view sql, bool fold, bool& handled, Diag& error) {
    std::vector<Token> tokens;
    size_t pos = 0;
    while (auto t = next_token(sql, pos))
        if (t->kind != Token::Comment) tokens.push_back(*t);
    auto word = [&](size_t i) { return i < tokens.size() ? word_of(sql, tokens[i]) : std::string(); };
    handled = word(0) == "COMMENT" && word(1) == "ON" && (word(2) == "TABLE" || word(2) == "COLUMN");
    if (!handled) return true;
    // the dotted name: [LIB.]T or [LIB.]T.C
    std::vector<std::string> parts;
    size_t i = 3;
    // Name parts sit at every other token, joined by dots. Example: COLUMN LIB.T.C gives {LIB, T,
    // C}. TABLE takes one or two parts and COLUMN two or three; a leading extra part is the
    // library.
    for (; i < tokens.size(); i += 2) {
        if (auto delimited = delimited_name(sql, tokens[i])) {
            parts.push_back(*delimited);
        } else {
            const std::string text(tokens[i].text(sql));
            parts.push_back(fold ? upper_ascii(text) : text);
        }
        if (i + 1 >= tokens.size() || tokens[i + 1].text(sql) != ".") break;
    }
    const size_t is = i + 1;
    const bool column = word(2) == "COLUMN";
    const size_t wanted = column ? 2 : 1;
    // SQL0104 follows when IS or a quoted text is missing, or when the number of parts is wrong.
    if (word(is) != "IS" || is + 1 >= tokens.size() || tokens[is + 1].kind != Token::Quoted ||
        parts.size() < wanted || parts.size() > wanted + 1) {
        error = server_error("42601", -104, "SQL0104 - Token was not valid. (COMMENT ON)");
        return false;
    }
    // The library, when given, is quoted and prefixed to the table: LIB becomes "LIB".
    const std::string library = parts.size() > wanted ? delimited(parts.front()) + "." : std::string();
    const std::string table = parts[parts.size() - wanted];
    const std::string column_name = column ? parts.back() : std::string();
    // Drops the outer quotes and turns each doubled quote into one: 'it''s' becomes it's.
    std::string text(tokens[is + 1].text(sql).substr(1, tokens[is + 1].end - tokens[is + 1].begin - 2));
    for (size_t at = text.find("''"); at != std::string::npos; at = text.find("''", at + 1))
        text.erase(at, 1);
    // the table must be there, as Db2 wants it
    sqlite3_stmt* st = nullptr;
    // Only prepared, never stepped: WHERE 0 returns no rows. A failed prepare means the table, or
    // the column, doesn't exist and leads to SQL0204. *LIBL is named when there is no library.
    const std::string probe = "SELECT " + (column ? delimited(column_name) : std::string("1")) + " FROM " +
                              library + delimited(table) + " WHERE 0";
    const int rc = sqlite3_prepare_v2(db, probe.c_str(), -1, &st, nullptr);
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
        error = server_error("42704", -204,
                             "SQL0204 - " + table + " in " +
                                 (parts.size() > wanted ? parts.front() : std::string("*LIBL")) +
                                 " type *FILE not found.");
        return false;
    }
    // The remarks live in the same schema as the table and are created on first use. read_extras
    // reads them from that library file at the next refresh.
    const std::string comments = library + "KDRV_COMMENTS";
    if (!exec(db,
              "CREATE TABLE IF NOT EXISTS " + comments + "(TABLE_NAME TEXT, COLUMN_NAME TEXT, REMARK TEXT)",
              error))
        return false;
    // Clears any earlier remark for the same table and column (empty for a table), so each pair
    // holds at most one.
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, ("DELETE FROM " + comments + " WHERE TABLE_NAME = ? AND COLUMN_NAME = ?").c_str(),
                       -1, &del, nullptr);
    sqlite3_bind_text(del, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(del, 2, column_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(del);
    sqlite3_finalize(del);
    // An empty text leaves the remark removed rather than storing ''.
    return text.empty() || put(db, (comments).c_str(), {table, column_name, text}, error);
}

// The first call on a connection attaches the two in-memory schemas and creates their tables;
// attached_ records both names so this isn't repeated. Every call empties the catalog and rebuilds
// it from each library visible to the current schema, with the upper-cased current schema as
// owner. On failure, the rows written so far stay.
bool Database::refresh_catalog(const Config& cfg, Diag& error) {
    if (!attached_.count("QSYS2")) {
        if (!exec(db_, kCatalogTables, error)) return false;
        attached_.insert("QSYS2");
        attached_.insert("SYSIBM");
    }
    if (!exec(db_, kEmptyCatalog, error)) return false;
    const CatalogScope scope{dir_, "", current_schema_, cfg.fold_names};
    CatalogWriter writer{db_, upper_ascii(current_schema_), error};
    for (const Library& lib : libraries(scope))
        if (!writer.library(lib, cfg.fold_names)) return false;
    return true;
}

}  // namespace kdrv
