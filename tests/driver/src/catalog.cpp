#include "catalog.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "database.h"
#include "text.h"

namespace kdrv {

namespace {

struct KeyColumns {
    std::string constraint_type;  // "PRIMARY KEY" or "UNIQUE"; empty for a unique index
    std::string name;
    std::vector<std::string> columns;
};

struct TableKeys {
    std::string schema, table;
    std::vector<KeyColumns> keys;  // primary key first
};

// Runs a query on a library file and hands each row's text columns to `row`.
template <class Row>
void each_row(sqlite3* db, const std::string& sql, Row row) {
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

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::vector<TableKeys> read_library(const std::filesystem::path& file, const std::string& schema, bool fold) {
    std::vector<TableKeys> tables;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return tables;
    }
    sqlite3_busy_timeout(db, 10000);
    auto name_of = [&](const std::string& n) { return fold ? upper_ascii(n) : n; };
    std::vector<std::string> names;
    each_row(db,
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> "
             "'KDRV_LIBRARY' ORDER BY name",
             [&](const std::vector<std::string>& r) { names.push_back(r[0]); });
    for (const std::string& table : names) {
        TableKeys t{schema, name_of(table), {}};
        std::vector<std::pair<int, std::string>> pk;
        each_row(db, "PRAGMA table_info(" + quoted(table) + ")", [&](const std::vector<std::string>& r) {
            int position = std::atoi(r[5].c_str());
            if (position > 0) pk.emplace_back(position, name_of(r[1]));
        });
        std::sort(pk.begin(), pk.end());
        if (!pk.empty()) {
            KeyColumns key{"PRIMARY KEY", "PK_" + t.table, {}};
            for (auto& [position, column] : pk) key.columns.push_back(column);
            t.keys.push_back(std::move(key));
        }
        int unique_constraints = 0;
        each_row(db, "PRAGMA index_list(" + quoted(table) + ")", [&](const std::vector<std::string>& r) {
            // seq, name, unique, origin (c: CREATE INDEX, u: UNIQUE constraint, pk), partial
            if (r[2] != "1" || r[3] == "pk") return;
            KeyColumns key;
            key.constraint_type = r[3] == "u" ? "UNIQUE" : "";
            key.name =
                r[3] == "u" ? "UQ_" + t.table + "_" + std::to_string(++unique_constraints) : name_of(r[1]);
            each_row(db, "PRAGMA index_info(" + quoted(r[1]) + ")",
                     [&](const std::vector<std::string>& c) { key.columns.push_back(name_of(c[2])); });
            t.keys.push_back(std::move(key));
        });
        tables.push_back(std::move(t));
    }
    sqlite3_close(db);
    return tables;
}

bool exec(sqlite3* db, const std::string& sql, Diag& error) {
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    error = map_sqlite_error(db, rc);
    return false;
}

// Inserts one row of values; numbers are written as given.
bool insert(sqlite3* db, const char* table, const std::vector<std::string>& values, Diag& error) {
    std::string sql = std::string("INSERT INTO ") + table + " VALUES (";
    for (size_t k = 0; k < values.size(); ++k) sql += k == 0 ? "?" : ",?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (size_t k = 0; rc == SQLITE_OK && k < values.size(); ++k)
        sqlite3_bind_text(st, static_cast<int>(k + 1), values[k].c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return true;
    error = map_sqlite_error(db, rc);
    return false;
}

}  // namespace

bool names_catalog(std::string_view sql) {
    // A plain scan: every statement passes here, bulk statements of many kilobytes too.
    const std::string text = upper_ascii(sql);
    for (std::string_view schema : {"QSYS2", "SYSIBM"}) {
        for (size_t at = text.find(schema); at != std::string::npos; at = text.find(schema, at + 1)) {
            const bool starts_word =
                at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_' ||
                             text[at - 1] == '$' || text[at - 1] == '#' || text[at - 1] == '@');
            size_t next = at + schema.size();
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n'))
                ++next;
            if (starts_word && next < text.size() && text[next] == '.') return true;
        }
    }
    return false;
}

bool Database::refresh_catalog(const Config& cfg, Diag& error) {
    if (!attached_.count("QSYS2")) {
        if (!exec(db_,
                  "ATTACH DATABASE ':memory:' AS QSYS2;"
                  "ATTACH DATABASE ':memory:' AS SYSIBM;"
                  "CREATE TABLE QSYS2.SYSCST(CONSTRAINT_SCHEMA VARCHAR(128), CONSTRAINT_NAME VARCHAR(128),"
                  " CONSTRAINT_TYPE VARCHAR(11), TABLE_SCHEMA VARCHAR(128), TABLE_NAME VARCHAR(128));"
                  "CREATE TABLE QSYS2.SYSKEYCST(CONSTRAINT_SCHEMA VARCHAR(128), CONSTRAINT_NAME VARCHAR(128),"
                  " TABLE_SCHEMA VARCHAR(128), TABLE_NAME VARCHAR(128), COLUMN_NAME VARCHAR(128),"
                  " COLUMN_POSITION INTEGER, ORDINAL_POSITION INTEGER);"
                  "CREATE TABLE SYSIBM.SQLSPECIALCOLUMNS(SCOPE SMALLINT, COLUMN_NAME VARCHAR(128), DATA_TYPE "
                  "SMALLINT,"
                  " TYPE_NAME VARCHAR(128), COLUMN_SIZE INTEGER, BUFFER_LENGTH INTEGER, DECIMAL_DIGITS "
                  "SMALLINT,"
                  " PSEUDO_COLUMN SMALLINT, TABLE_CAT VARCHAR(128), TABLE_SCHEM VARCHAR(128), TABLE_NAME "
                  "VARCHAR(128));"
                  // the one-row table Db2 users select expressions from
                  "CREATE TABLE SYSIBM.SYSDUMMY1(IBMREQD CHAR(1)); INSERT INTO SYSIBM.SYSDUMMY1 VALUES ('Y')",
                  error))
            return false;
        attached_.insert("QSYS2");
        attached_.insert("SYSIBM");
    }
    if (!exec(db_,
              "DELETE FROM QSYS2.SYSCST; DELETE FROM QSYS2.SYSKEYCST; DELETE FROM SYSIBM.SQLSPECIALCOLUMNS",
              error))
        return false;
    std::vector<std::filesystem::path> libraries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        const auto& path = entry.path();
        if (path.extension() == ".db" && path.stem() != "main") libraries.push_back(path);
    }
    std::sort(libraries.begin(), libraries.end());
    for (const auto& file : libraries) {
        const std::string schema = file.stem().string();
        for (const TableKeys& t : read_library(file, schema, cfg.fold_names)) {
            bool has_primary_key = !t.keys.empty() && t.keys.front().constraint_type == "PRIMARY KEY";
            for (const KeyColumns& key : t.keys) {
                if (!key.constraint_type.empty()) {
                    if (!insert(db_, "QSYS2.SYSCST", {schema, key.name, key.constraint_type, schema, t.table},
                                error))
                        return false;
                    for (size_t k = 0; k < key.columns.size(); ++k) {
                        std::string position = std::to_string(k + 1);
                        if (!insert(db_, "QSYS2.SYSKEYCST",
                                    {schema, key.name, schema, t.table, key.columns[k], position, position},
                                    error))
                            return false;
                    }
                }
                // The best row identifier: the primary key when there is one, else every unique key.
                if (has_primary_key && key.constraint_type != "PRIMARY KEY") continue;
                for (const std::string& column : key.columns) {
                    if (!insert(db_, "SYSIBM.SQLSPECIALCOLUMNS",
                                {"2", column, "12", "VARCHAR", "0", "0", "0", "1", "", schema, t.table},
                                error))
                        return false;
                }
            }
        }
    }
    return true;
}

}  // namespace kdrv
