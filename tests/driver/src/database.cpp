/*
 * Runs Db2-flavoured SQL on SQLite: main.db in the system directory, plus one attached file per
 * library (LIB.db). Statements go through run and then run_statement. That path handles statements
 * SQLite cannot parse in front of it and attaches libraries the text names. It refreshes the
 * catalog when QSYS2 or SYSIBM is named, rewrites Db2 forms into SQLite text, prepares with
 * retries and binds parameters. Then it reads rows ahead until expression columns have a type.
 * Rows not yet read stay in a PendingRows, registered with the Database so that a writer hitting a
 * stale snapshot can drain them. map_sqlite_error turns SQLite failures into Db2 SQLSTATEs and
 * messages.
 */
#include "database.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <regex>

#include "assignment.h"
#include "catalog.h"
#include "db2_forms.h"
#include "decimal.h"
#include "lexer.h"
#include "merge.h"
#include "procedure_body.h"
#include "procedures.h"
#include "row_limits.h"
#include "schema_words.h"
#include "sequences.h"
#include "text.h"

namespace kdrv {

namespace {

// KDRV_RAISE(state, native, message): lets a test's SQL fail with any Db2 error, for example
// inside a trigger or as a data error class "22" that SQLite itself never raises.
void raise_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // Missing or NULL arguments fall back to state HY000, native -901 and message "raised". The
    // encoded "KDRV:state:native:message" text is split again by map_sqlite_error.
    std::string state = argc > 0 && sqlite3_value_text(argv[0])
                            ? reinterpret_cast<const char*>(sqlite3_value_text(argv[0]))
                            : "HY000";
    long native = argc > 1 ? static_cast<long>(sqlite3_value_int64(argv[1])) : -901;
    std::string msg = argc > 2 && sqlite3_value_text(argv[2])
                          ? reinterpret_cast<const char*>(sqlite3_value_text(argv[2]))
                          : "raised";
    std::string text = "KDRV:" + state + ":" + std::to_string(native) + ":" + msg;
    sqlite3_result_error(ctx, text.c_str(), -1);
}

// Db2's INTEGER(x) refuses text that is not a number (SQL0420) where SQLite would give 0.
void integer_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_value* v = argv[0];
    switch (sqlite3_value_type(v)) {
        case SQLITE_NULL:
            sqlite3_result_null(ctx);
            return;
        case SQLITE_INTEGER:
            sqlite3_result_int64(ctx, sqlite3_value_int64(v));
            return;
        case SQLITE_FLOAT:
            // A REAL is truncated toward zero by the cast.
            sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(sqlite3_value_double(v)));
            return;
        default: {
            std::string s = reinterpret_cast<const char*>(sqlite3_value_text(v));
            if (!is_number_text(s)) {
                sqlite3_result_error(ctx, "KDRV:22018:-420:SQL0420 - Character in CAST argument not valid.",
                                     -1);
                return;
            }
            // Numeric text is read as a double and truncated, so '12.7' gives 12.
            sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(std::strtod(s.c_str(), nullptr)));
        }
    }
}

// KDRV_CURRENT_SCHEMA(): the connection's CURRENT SCHEMA (schema_words.h).
void current_schema_function(sqlite3_context* ctx, int, sqlite3_value**) {
    // The user data is the Database registered in open. That pointer lives as long as the SQLite
    // handle, which the destructor closes.
    const auto* db = static_cast<const Database*>(sqlite3_user_data(ctx));
    sqlite3_result_text(ctx, db->current_schema().c_str(), -1, SQLITE_TRANSIENT);
}

// Rewrites a LOB length with a K, M or G suffix into a byte count, keeping the text before the
// number as written. For example, "CLOB( 2 K )" becomes "CLOB( 2048)" and "BLOB(1M)" becomes
// "BLOB(1048576)". Text between and after matches is copied unchanged.
std::string expand_lob_sizes(const std::string& sql) {
    // Patterns are never destroyed: statements may still run while the process exits.
    static const auto* const lob =
        new std::regex(R"(\b((?:CLOB|BLOB|DBCLOB)\s*\(\s*)(\d+)\s*([KMG])\s*\))", std::regex::icase);
    std::string out;
    auto begin = std::sregex_iterator(sql.begin(), sql.end(), *lob);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        long long n = std::stoll(m[2].str());
        char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(m[3].str()[0])));
        n *= unit == 'K' ? 1024LL : unit == 'M' ? 1024LL * 1024 : 1024LL * 1024 * 1024;
        out += sql.substr(last, static_cast<size_t>(m.position(0)) - last);
        out += m[1].str() + std::to_string(n) + ")";
        last = static_cast<size_t>(m.position(0) + m.length(0));
    }
    out += sql.substr(last);
    return out;
}

// Returns the leading identifier of the trimmed statement, upper-cased, or "" when it starts with
// anything else.
std::string first_word(std::string_view sql) {
    std::string t = trim(sql);
    size_t i = 0;
    while (i < t.size() && is_ident_char(t[i])) ++i;
    return upper_ascii(t.substr(0, i));
}

// The statement in SQLite's words: identity columns and FINAL TABLE, Db2's LOB sizes (CLOB(1M)), row limits,
// exact decimals and schema words.
std::string sqlite_text(std::string_view sql) {
    std::string text(sql);
    // Each rewrite runs only when the upper-cased text holds a word it could act on, which keeps
    // other statements as written. exact_decimals is always applied last.
    const std::string upper = upper_ascii(text);
    if (upper.find("IDENTITY") != std::string::npos || upper.find("FINAL") != std::string::npos ||
        upper.find("INDEX") != std::string::npos || upper.find("VIEW") != std::string::npos ||
        upper.find("FOR") != std::string::npos || upper.find("RETURNING") != std::string::npos)
        text = db2_forms_as_sqlite(text);
    if (upper.find("SCHEMA") != std::string::npos || upper.find("REFERENCES") != std::string::npos)
        text = schema_words_as_sqlite(text);
    if (upper.find("LOB") != std::string::npos) text = expand_lob_sizes(text);
    if (upper.find("NEXT") != std::string::npos) text = next_value_as_function(text);
    if (upper.find("FETCH") != std::string::npos || upper.find("OFFSET") != std::string::npos)
        text = row_limits_as_limit(text);
    return exact_decimals(text);
}

}  // namespace

// Checks a statement without running it: true means `error` is set. Texts that SQLite cannot parse
// are left to the code that runs them, and the check reports no error for them.
bool Database::statement_error(std::string_view sql, Diag& error) {
    attach_named_libraries(sql);
    if (starts_procedure_definition(sql) || is_call_statement(sql)) return false;
    const std::string verb = first_word(sql);
    if (verb == "COMMENT" ||
        ((verb == "CREATE" || verb == "DROP") && upper_ascii(sql).find("SEQUENCE") != std::string::npos))
        return false;  // run in front of SQLite (special_statement), which reports their errors
    if (is_merge(sql)) {
        MergeParts parts;
        std::string why;
        // MERGE is checked with the merge parser. Its reason is appended to the SQL0104 message.
        if (parse_merge(sql, parts, why)) return false;
        error = server_error("42601", -104, "SQL0104 - Token was not valid. (MERGE: " + why + ")");
        return true;
    }
    const std::string text = sqlite_text(sql);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &st, nullptr);
    // The statement is only prepared, never stepped. SQLite leaves `st` null for text holding only
    // comments.
    sqlite3_finalize(st);
    // a library that a CREATE TABLE makes is no error
    if (rc == SQLITE_OK || std::string(sqlite3_errmsg(db_)).rfind("unknown database ", 0) == 0) return false;
    error = map_sqlite_error(db_, rc);
    return true;
}

// Fills `columns` with the names, types and nullability a statement's result would have, without
// stepping it. A column with no declared type gets the type of a NULL value. Nullability is read
// from the table only when the column comes straight from one.
bool Database::describe(std::string_view sql, const Config& cfg, std::vector<Column>& columns, Diag& error) {
    columns.clear();
    if (statement_error(sql, error)) return false;
    const std::string text = sqlite_text(sql);
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        error = map_sqlite_error(db_, rc);
        sqlite3_finalize(st);
        return false;
    }
    const int ncols = st ? sqlite3_column_count(st) : 0;
    for (int k = 0; k < ncols; ++k) {
        Column col;
        const char* name = sqlite3_column_name(st, k);
        col.name = name ? name : "";
        if (cfg.fold_names) col.name = upper_ascii(col.name);
        const char* decl = sqlite3_column_decltype(st, k);
        std::optional<ColumnType> declared;
        if (decl) declared = type_from_decl(decl);
        col.type = declared.value_or(type_from_value(Cell{}, true));
        const char* table = sqlite3_column_table_name(st, k);
        const char* origin = sqlite3_column_origin_name(st, k);
        if (table && origin) {
            int notnull = 0, pk = 0, autoinc = 0;
            if (sqlite3_table_column_metadata(db_, sqlite3_column_database_name(st, k), table, origin,
                                              nullptr, nullptr, &notnull, &pk, &autoinc) == SQLITE_OK)
                col.nullable = notnull ? SQL_NO_NULLS : SQL_NULLABLE;
        }
        columns.push_back(std::move(col));
    }
    sqlite3_finalize(st);
    return true;
}

std::unique_ptr<Database> Database::open(const std::string& system_dir, Diag& error) {
    std::error_code ec;
    // Creates the system directory if needed. A failure there shows up as the open failing.
    std::filesystem::create_directories(system_dir, ec);
    sqlite3* db = nullptr;
    std::string path = system_dir + "/main.db";
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        error = driver_error("08001", -30080,
                             std::string("Cannot open the database of the system: ") +
                                 (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        return nullptr;
    }
    // Several connections of one system write concurrently: WAL lets readers go on while one
    // writes, and the busy timeout makes writers queue instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Db2's LIKE tells upper from lower case; SQLite's does not unless asked.
    sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_create_function(db, "KDRV_RAISE", -1, SQLITE_UTF8, nullptr, raise_function, nullptr, nullptr);
    // Replaces SQLite's INTEGER for one argument, so that CAST-like calls on non-numeric text fail
    // as in Db2.
    sqlite3_create_function(db, "INTEGER", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, integer_function,
                            nullptr, nullptr);
    register_decimal_collation(db);
    register_fit_function(db);
    register_sequence_function(db);
    // The Database is made before KDRV_CURRENT_SCHEMA is registered because that function's user
    // data is this object.
    std::unique_ptr<Database> made(new Database(db, system_dir));
    sqlite3_create_function(db, "KDRV_CURRENT_SCHEMA", 0, SQLITE_UTF8, made.get(), current_schema_function,
                            nullptr, nullptr);
    return made;
}

Database::~Database() { sqlite3_close_v2(db_); }

// Attaching is idempotent per upper-cased name. The file is LIB.db in the system directory; SQLite
// creates it if missing. The path is bound as a parameter; only the alias is spliced into the
// text. Each attached library also gets WAL mode, like main.
bool Database::attach(const std::string& lib, Diag& error) {
    std::string name = upper_ascii(lib);
    if (attached_.count(name)) return true;
    std::string path = dir_ + "/" + name + ".db";
    sqlite3_stmt* st = nullptr;
    std::string sql = "ATTACH DATABASE ? AS \"" + name + "\"";
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
        error = map_sqlite_error(db_, rc);
        return false;
    }
    std::string wal = "PRAGMA \"" + name + "\".journal_mode=WAL";
    sqlite3_exec(db_, wal.c_str(), nullptr, nullptr, nullptr);
    attached_.insert(name);
    return true;
}

// Attaches every existing library that the text names as "LIB." before a name. Words that
// are no library (table aliases, column qualifiers) have no file and are left alone.
void Database::attach_named_libraries(std::string_view sql) {
    // Walks the text skipping string literals (with '' escapes), line comments and block comments.
    // Each identifier or quoted identifier followed by '.' is a candidate library. Only names
    // whose LIB.db already exists are attached, and failures are ignored.
    size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'') {
            for (++i; i < sql.size(); ++i)
                if (sql[i] == '\'') {
                    if (i + 1 < sql.size() && sql[i + 1] == '\'')
                        ++i;
                    else
                        break;
                }
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
            continue;
        }
        std::string word;
        bool quoted = false;
        if (c == '"') {
            auto end = sql.find('"', i + 1);
            if (end == std::string_view::npos) break;
            word = std::string(sql.substr(i + 1, end - i - 1));
            quoted = true;
            i = end + 1;
        } else if (is_ident_start(c) && (i == 0 || !is_ident_char(sql[i - 1]))) {
            size_t b = i;
            while (i < sql.size() && is_ident_char(sql[i])) ++i;
            word = std::string(sql.substr(b, i - b));
        } else {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < sql.size() && (sql[j] == ' ' || sql[j] == '\t' || sql[j] == '\n' || sql[j] == '\r')) ++j;
        if (j < sql.size() && sql[j] == '.') {
            std::string name = quoted ? word : upper_ascii(word);
            std::string u = upper_ascii(name);
            if (u != "MAIN" && u != "TEMP" && !attached_.count(u) &&
                std::filesystem::exists(dir_ + "/" + u + ".db")) {
                Diag ignored;
                attach(u, ignored);
            }
        }
    }
}

// Statements Db2 knows and SQLite does not. Later additions (CALL of stored procedures,
// MERGE, catalog views) belong here, in front of SQLite.
bool Database::special_statement(std::string_view sql, Result& result, Diag& error, bool& handled) {
    // Runs the statements handled before SQLite in a fixed order: procedure statements, COMMENT
    // ON, sequence statements, then CREATE SCHEMA or COLLECTION. The return value is false only
    // with `error` set; `handled` tells the caller whether to stop.
    static const auto* const create_schema = new std::regex(
        R"(^\s*CREATE\s+(SCHEMA|COLLECTION)\s+("?)([A-Za-z0-9_$#@]+)\2\s*;?\s*$)", std::regex::icase);
    std::match_results<std::string_view::const_iterator> m;
    handled = false;
    if (!procedure_statement(sql, result, error, handled)) return false;
    if (handled) return true;
    if (!comment_on(db_, sql, true, handled, error)) return false;
    if (!handled && !sequence_statement(db_, sql, handled, error)) return false;
    if (handled) {
        result = Result{};
        result.row_count = 0;
        return true;
    }
    if (std::regex_match(sql.begin(), sql.end(), m, *create_schema)) {
        handled = true;
        std::string lib = upper_ascii(m[3].str());
        // An existing LIB.db means the library exists, which is reported as SQL0601.
        if (std::filesystem::exists(dir_ + "/" + lib + ".db")) {
            error = server_error("42710", -601, "SQL0601 - " + lib + " in QSYS type *LIB already exists.");
            return false;
        }
        if (!attach(lib, error)) return false;
        // an attached but empty database file is only created on its first write
        std::string touch = "CREATE TABLE IF NOT EXISTS \"" + lib + "\".KDRV_LIBRARY(X INTEGER)";
        sqlite3_exec(db_, touch.c_str(), nullptr, nullptr, nullptr);
        result = Result{};
        result.row_count = 0;
        return true;
    }
    return true;
}

// CREATE and ALTER statements get the column assignment rules reapplied afterwards. A failure to
// reapply them replaces the result only when the statement itself succeeded; otherwise the
// statement's own error is kept.
bool Database::run(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos,
                   const Config& cfg, bool autocommit, Result& result, Diag& error,
                   const NamedValues* named) {
    const std::string verb = first_word(sql);
    if (verb != "CREATE" && verb != "ALTER")
        return run_statement(sql, params, param_pos, cfg, autocommit, result, error, named);
    // A table's columns get Db2's assignment rules (assignment.h) once it is made or
    // changed; an ALTER TABLE runs without them, and they come back whether it worked or not.
    if (verb == "ALTER") unfit_table_of(db_, sql);
    const bool ok = run_statement(sql, params, param_pos, cfg, autocommit, result, error, named);
    Diag fit_error;
    if (!fit_table_of(db_, sql, fit_error) && ok) {
        error = fit_error;
        return false;
    }
    return ok;
}

// Runs one statement. Parameters are read from `params` starting at `param_pos`, which advances
// past the ones used so the statements of a batch take them in turn. In a procedure body, `named`
// supplies values by name instead. Rows not read ahead are left in result.pending.
bool Database::run_statement(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos,
                             const Config& cfg, bool autocommit, Result& result, Diag& error,
                             const NamedValues* named) {
    result = Result{};
    attach_named_libraries(sql);
    bool handled = false;
    if (!special_statement(sql, result, error, handled)) return false;
    if (handled) return true;
    if (names_catalog(sql) && !refresh_catalog(cfg, error)) return false;

    // In manual-commit mode a transaction is opened whenever none is active, so the first
    // statement after a commit or rollback starts the next one. end_transaction closes it.
    if (!autocommit && sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (is_merge(sql)) return run_merge(sql, params, param_pos, autocommit, result, error);

    std::string text = sqlite_text(sql);

    sqlite3_stmt* st = nullptr;
    size_t variables_bound = 0;
    // Preparing is retried after each repair. An "unknown database" message attaches that library,
    // for at most 8 retries. A "no such column" in a procedure body binds that name as a variable.
    // Each named value can add at most one retry, because variables_bound must stay below
    // named->size().
    for (int attempt = 0;; ++attempt) {
        int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &st, nullptr);
        if (rc == SQLITE_OK) break;
        // "CREATE TABLE LIB.T": the library is created with its first table
        std::string msg = sqlite3_errmsg(db_);
        constexpr std::string_view unknown = "unknown database ";
        if (attempt < 8 && msg.rfind(unknown, 0) == 0) {
            std::string lib = msg.substr(unknown.size());
            if (!attach(lib, error)) return false;
            continue;
        }
        // In a procedure body a name that is no column is a parameter or variable: Db2
        // looks for a column first, and so does this order.
        constexpr std::string_view no_column = "no such column: ";
        if (named && variables_bound < named->size() && msg.rfind(no_column, 0) == 0) {
            std::string name = msg.substr(no_column.size());
            if (named->count(upper_ascii(name)) && bind_variable(text, name)) {
                ++variables_bound;
                continue;
            }
        }
        error = map_sqlite_error(db_, rc);
        return false;
    }
    if (st == nullptr) {  // only a comment
        result.row_count = 0;
        return true;
    }
    // Finalizes the statement on every return below. Clearing `s` hands the statement to
    // PendingRows instead.
    struct Finalizer {
        sqlite3_stmt* s;
        ~Finalizer() { sqlite3_finalize(s); }
    } fin{st};

    int nparams = sqlite3_bind_parameter_count(st);
    std::vector<Cell> by_name;
    if (named) {
        // a procedure body: every parameter is one of the procedure's, by name
        for (int k = 1; k <= nparams; ++k) {
            const char* raw = sqlite3_bind_parameter_name(st, k);
            std::string key = upper_ascii(raw ? raw : "");
            // The marker's first character is dropped unless it is '@', and the rest is looked up
            // among the procedure's names. An unknown name gives SQL0206.
            if (!key.empty() && key[0] != '@') key.erase(0, 1);
            auto it = named->find(key);
            if (it == named->end()) {
                error =
                    server_error("42703", -206, "SQL0206 - Column or global variable " + key + " not found.");
                return false;
            }
            by_name.push_back(it->second);
        }
    }
    const std::vector<Cell>& bound = named ? by_name : params;
    if (named) param_pos = 0;
    // Too few parameters left gives the wrong-count error before anything is bound. For example,
    // with 3 values and param_pos 2, a statement with 2 markers fails because 2 + 2 > 3.
    if (param_pos + static_cast<size_t>(nparams) > bound.size()) {
        error = wrong_parameter_count();
        return false;
    }
    bind_cells(st, bound, param_pos);

    int ncols = sqlite3_column_count(st);
    std::vector<std::optional<ColumnType>> declared(static_cast<size_t>(ncols));
    if (ncols > 0) {
        result.has_result_set = true;
        for (int k = 0; k < ncols; ++k) {
            Column col;
            const char* name = sqlite3_column_name(st, k);
            col.name = name ? name : "";
            if (cfg.fold_names) col.name = upper_ascii(col.name);
            const char* decl = sqlite3_column_decltype(st, k);
            if (decl) declared[static_cast<size_t>(k)] = type_from_decl(decl);
            const char* table = sqlite3_column_table_name(st, k);
            const char* origin = sqlite3_column_origin_name(st, k);
            const char* dbname = sqlite3_column_database_name(st, k);
            if (table && origin) {
                int notnull = 0, pk = 0, autoinc = 0;
                if (sqlite3_table_column_metadata(db_, dbname, table, origin, nullptr, nullptr, &notnull, &pk,
                                                  &autoinc) == SQLITE_OK)
                    col.nullable = notnull ? SQL_NO_NULLS : SQL_NULLABLE;
            }
            result.columns.push_back(std::move(col));
        }
    }

    // Columns without a declared type (expressions) take their type from their values: the
    // rows are read ahead until each such column has shown one that is not NULL, or for
    // kTypeSample rows at most, or (in a procedure body) to the end.
    constexpr size_t kTypeSample = 256;
    auto typed = [&] {
        for (int k = 0; k < ncols; ++k) {
            if (declared[static_cast<size_t>(k)]) continue;
            bool seen = false;
            for (const auto& row : result.rows) seen = seen || row[static_cast<size_t>(k)].kind != Cell::Null;
            if (!seen) return false;
        }
        return true;
    };
    bool done = false;
    while (!done) {
        // Reading stops early only for a result set outside a procedure body, after at least one
        // row, and either at 256 rows or once every untyped column has shown a non-NULL value.
        // Statements without columns always run to the end.
        if (ncols > 0 && !named && !result.rows.empty() && (result.rows.size() >= kTypeSample || typed()))
            break;
        int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) {
            done = true;
        } else if (rc == SQLITE_ROW) {
            result.rows.push_back(row_cells(st));
        } else if (result.rows.empty() && drain_for_write(rc)) {
            sqlite3_reset(st);
        } else {
            error = map_sqlite_error(db_, rc);
            return false;
        }
    }

    for (int k = 0; k < ncols; ++k) {
        auto& col = result.columns[static_cast<size_t>(k)];
        if (declared[static_cast<size_t>(k)]) {
            col.type = *declared[static_cast<size_t>(k)];
            continue;
        }
        // The first non-NULL value decides the type. Any integer outside the 32-bit range marks
        // the column as not fitting, so values 5 and 3000000000 type as a wider integer than 5
        // alone would.
        Cell sample;
        bool fits = true;
        for (const auto& row : result.rows) {
            const Cell& c = row[static_cast<size_t>(k)];
            if (c.kind == Cell::Null) continue;
            if (sample.kind == Cell::Null) sample = c;
            if (c.kind == Cell::Int && (c.i > 2147483647LL || c.i < -2147483648LL)) fits = false;
        }
        col.type = type_from_value(sample, fits);
    }
    // Rows not read yet stay in the prepared statement, owned from here by PendingRows.
    if (!done) {
        result.pending = std::make_unique<PendingRows>(*this, st);
        fin.s = nullptr;  // the pending rows own the statement now
    }

    if (!result.has_result_set) {
        std::string verb = first_word(sql);
        bool dml =
            verb == "INSERT" || verb == "UPDATE" || verb == "DELETE" || verb == "REPLACE" || verb == "MERGE";
        // Only DML verbs report changed rows; other statements report -1. An UPDATE or DELETE that
        // touched nothing is flagged separately in searched_no_rows.
        result.row_count = dml ? static_cast<SQLLEN>(sqlite3_changes64(db_)) : -1;
        result.searched_no_rows = (verb == "UPDATE" || verb == "DELETE") && result.row_count == 0;
    }
    return true;
}

// Copies the current row of `st` into cells by its storage class. A zero-length BLOB can come back
// as a null pointer and is stored as empty bytes.
std::vector<Cell> row_cells(sqlite3_stmt* st) {
    const int ncols = sqlite3_column_count(st);
    std::vector<Cell> row(static_cast<size_t>(ncols));
    for (int k = 0; k < ncols; ++k) {
        Cell& c = row[static_cast<size_t>(k)];
        switch (sqlite3_column_type(st, k)) {
            case SQLITE_INTEGER:
                c.kind = Cell::Int;
                c.i = sqlite3_column_int64(st, k);
                break;
            case SQLITE_FLOAT:
                c.kind = Cell::Real;
                c.d = sqlite3_column_double(st, k);
                break;
            case SQLITE_TEXT:
                c.kind = Cell::Text;
                c.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, k)),
                           static_cast<size_t>(sqlite3_column_bytes(st, k)));
                break;
            case SQLITE_BLOB: {
                c.kind = Cell::Blob;
                const void* b = sqlite3_column_blob(st, k);
                c.s.assign(b ? static_cast<const char*>(b) : "",
                           static_cast<size_t>(sqlite3_column_bytes(st, k)));
                break;
            }
            default:
                c.kind = Cell::Null;
        }
    }
    return row;
}

// Registering lets Database::drain_for_write find this cursor while it is open.
PendingRows::PendingRows(Database& db, sqlite3_stmt* st) : db_(db), st_(st) { db_.pending_opened(this); }

// Unregistering takes pending_mu_, so any drain in progress over the set has finished before the
// statement is finalized.
PendingRows::~PendingRows() {
    db_.pending_closed(this);  // first: a drain may be looking at this
    sqlite3_finalize(st_);
}

// After the last row or an error the statement is finalized and `st_` cleared, so every later call
// returns false. `error` is set only for a failure, not for the normal end.
bool PendingRows::step(std::vector<Cell>& row, Diag& error) {
    if (st_ == nullptr) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) {
        row = row_cells(st_);
        return true;
    }
    if (rc != SQLITE_DONE) error = map_sqlite_error(db_.handle(), rc);
    // finished: the read snapshot goes at once, not when the application closes the cursor
    sqlite3_finalize(st_);
    st_ = nullptr;
    return false;
}

// Rows saved by a drain come first, then the error the drain met (reported once), then live rows
// from the statement.
bool PendingRows::next(std::vector<Cell>& row, Diag& error) {
    std::lock_guard lk(mu_);
    if (!drained_.empty()) {
        row = std::move(drained_.front());
        drained_.pop_front();
        return true;
    }
    if (drained_error_) {
        error = std::move(*drained_error_);
        drained_error_.reset();
        return false;
    }
    return step(row, error);
}

// Reads all remaining rows into memory, which also finalizes the statement and releases its read
// snapshot. Returns false when the cursor had already finished, so there was nothing to release.
bool PendingRows::drain() {
    std::lock_guard lk(mu_);
    if (st_ == nullptr) return false;
    std::vector<Cell> row;
    Diag error;
    while (step(row, error)) drained_.push_back(std::move(row));
    if (!error.state.empty()) drained_error_ = std::move(error);
    return true;
}

void Database::pending_opened(PendingRows* p) {
    std::lock_guard lk(pending_mu_);
    pending_.insert(p);
}

void Database::pending_closed(PendingRows* p) {
    std::lock_guard lk(pending_mu_);
    pending_.erase(p);
}

// Acts only on SQLITE_BUSY_SNAPSHOT. The lock is taken in the order pending_mu_ and then each
// cursor's own mutex. Returns true when at least one cursor was drained.
bool Database::drain_for_write(int rc) {
    if (rc != SQLITE_BUSY_SNAPSHOT) return false;
    std::lock_guard lk(pending_mu_);
    bool drained = false;
    for (PendingRows* p : pending_) drained = p->drain() || drained;
    return drained;
}

// Read-ahead rows come first, then the pending cursor. Once that cursor has no more rows or fails,
// it is released.
bool Result::next_row(std::vector<Cell>& row, Diag& error) {
    if (!rows.empty()) {
        row = std::move(rows.front());
        rows.pop_front();
        return true;
    }
    if (pending && pending->next(row, error)) return true;
    pending.reset();
    return false;
}

// Precondition: `params` holds at least the statement's marker count from `param_pos` on, which
// run_statement checks. Each bound value advances `param_pos`.
void bind_cells(sqlite3_stmt* st, const std::vector<Cell>& params, size_t& param_pos) {
    int nparams = sqlite3_bind_parameter_count(st);
    for (int k = 1; k <= nparams; ++k) {
        const Cell& p = params[param_pos++];
        switch (p.kind) {
            case Cell::Null:
                sqlite3_bind_null(st, k);
                break;
            case Cell::Int:
                sqlite3_bind_int64(st, k, p.i);
                break;
            case Cell::Real:
                // Kept as they are, where SQLite would change them (types.h).
                if (std::isnan(p.d))
                    sqlite3_bind_text(st, k, "NaN", 3, SQLITE_STATIC);
                else if (p.d == 0 && std::signbit(p.d))
                    sqlite3_bind_blob(st, k, kNegativeZeroBlob.data(),
                                      static_cast<int>(kNegativeZeroBlob.size()), SQLITE_STATIC);
                else
                    sqlite3_bind_double(st, k, p.d);
                break;
            case Cell::Text:
                sqlite3_bind_text(st, k, p.s.data(), static_cast<int>(p.s.size()), SQLITE_TRANSIENT);
                break;
            case Cell::Blob:
                sqlite3_bind_blob(st, k, p.s.data(), static_cast<int>(p.s.size()), SQLITE_TRANSIENT);
                break;
        }
    }
}

// Does nothing when SQLite is in autocommit mode, that is, when no transaction is open.
bool Database::end_transaction(bool commit, Diag& error) {
    if (sqlite3_get_autocommit(db_)) return true;  // nothing open
    int rc = sqlite3_exec(db_, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error = map_sqlite_error(db_, rc);
        return false;
    }
    return true;
}

// Counts '?' markers across all statements of a batch, token by token, so a '?' inside a string
// literal is not counted. Procedure definitions are skipped.
size_t count_parameter_markers(std::string_view sql) {
    size_t n = 0, at = 0;
    std::string statement;
    while (next_statement(sql, at, statement)) {
        // a procedure's body is the procedure's, run when it is called
        if (starts_procedure_definition(statement)) continue;
        size_t pos = 0;
        while (auto t = next_token(statement, pos))
            n += (t->kind == Token::Punct || t->kind == Token::Parameter) && statement[t->begin] == '?';
    }
    return n;
}

// Returns the next non-empty statement of `batch` from `pos` and moves `pos` past it, or returns
// false at the end. A procedure definition takes all the rest of the batch. Otherwise the
// statement ends at the first ';' where sqlite3_complete accepts the prefix, so ';' inside
// literals is skipped. In "INSERT INTO T VALUES('a;b'); SELECT 1", the prefix up to the first ';'
// is incomplete, so the cut falls after ')'.
bool next_statement(std::string_view batch, size_t& pos, std::string& statement) {
    while (pos < batch.size()) {
        if (starts_procedure_definition(batch.substr(pos))) {
            statement = std::string(batch.substr(pos));
            pos = batch.size();
            return true;
        }
        size_t end = pos;
        size_t found = std::string_view::npos;
        // the shortest prefix ending in ';' that SQLite sees as complete
        while ((end = batch.find(';', end)) != std::string_view::npos) {
            std::string prefix(batch.substr(pos, end + 1 - pos));
            if (sqlite3_complete(prefix.c_str())) {
                found = end;
                break;
            }
            ++end;
        }
        std::string piece(found == std::string_view::npos ? batch.substr(pos)
                                                          : batch.substr(pos, found - pos));
        // Without a completing ';' the rest of the batch is one statement.
        pos = found == std::string_view::npos ? batch.size() : found + 1;
        // skip pieces that hold nothing but blanks and comments
        bool empty = true;
        size_t i = 0;
        while (i < piece.size()) {
            char c = piece[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (c == '-' && i + 1 < piece.size() && piece[i + 1] == '-') {
                while (i < piece.size() && piece[i] != '\n') ++i;
            } else if (c == '/' && i + 1 < piece.size() && piece[i + 1] == '*') {
                auto e = piece.find("*/", i + 2);
                i = e == std::string::npos ? piece.size() : e + 2;
            } else {
                empty = false;
                break;
            }
        }
        if (!empty) {
            statement = std::move(piece);
            return true;
        }
    }
    return false;
}

// Turns a SQLite failure into a Db2 diagnostic. The message comes from the handle when there is
// one, else from the code. Tests run in order: KDRV-encoded messages, then primary result codes,
// then message texts. Anything unmatched becomes SQL0901.
Diag map_sqlite_error(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Extended result codes are enabled in open, so the low byte is taken to get the primary code.
    int primary = rc & 0xFF;
    if (msg.rfind("KDRV:", 0) == 0) {
        // KDRV:<state>:<native>:<message>
        auto a = msg.find(':', 5);
        // Only the first two colons after the prefix split the text. "KDRV:22018:-420:a:b" gives
        // state 22018, native -420 and message "a:b".
        auto b = a == std::string::npos ? a : msg.find(':', a + 1);
        if (b != std::string::npos)
            return server_error(msg.substr(5, a - 5).c_str(),
                                std::strtol(msg.substr(a + 1, b - a - 1).c_str(), nullptr, 10),
                                msg.substr(b + 1));
    }
    auto after = [&](const std::string& head) { return msg.substr(head.size()); };
    // "LIB1.T" gives library LIB1 and object T. A name without a dot is reported in *LIBL.
    auto split_name = [](const std::string& q, std::string& lib, std::string& obj) {
        auto dot = q.find('.');
        lib = dot == std::string::npos ? "*LIBL" : upper_ascii(q.substr(0, dot));
        obj = upper_ascii(dot == std::string::npos ? q : q.substr(dot + 1));
    };
    if (primary == SQLITE_CONSTRAINT) {
        switch (rc) {
            case SQLITE_CONSTRAINT_PRIMARYKEY:
            case SQLITE_CONSTRAINT_UNIQUE:
                return server_error("23505", -803, "SQL0803 - Duplicate key value specified. (" + msg + ")");
            case SQLITE_CONSTRAINT_NOTNULL:
                return server_error("23502", -407,
                                    "SQL0407 - Null values not allowed in column or variable. (" + msg + ")");
            case SQLITE_CONSTRAINT_FOREIGNKEY:
                return server_error(
                    "23503", -530,
                    "SQL0530 - Operation not allowed by referential constraint. (" + msg + ")");
            case SQLITE_CONSTRAINT_CHECK:
                return server_error(
                    "23513", -545,
                    "SQL0545 - INSERT or UPDATE not allowed by CHECK constraint. (" + msg + ")");
            default:
                return server_error("23000", -803, "SQL0803 - Constraint violated. (" + msg + ")");
        }
    }
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return server_error("57033", -913, "SQL0913 - Row or object in use.");
    if (primary == SQLITE_INTERRUPT) return driver_error("HY008", 0, "Operation canceled.");
    if (primary == SQLITE_MISMATCH)
        return server_error("22018", -420, "SQL0420 - Character in CAST argument not valid.");
    if (primary == SQLITE_TOOBIG) return server_error("22001", -404, "SQL0404 - Value too long.");
    if (primary == SQLITE_RANGE) return driver_error("07009", 0, "Invalid descriptor index.");
    if (msg.rfind("near \"", 0) == 0 && msg.find("syntax error") != std::string::npos) {
        // Takes the token between the quotes of "near \"X\": syntax error".
        std::string token = msg.substr(6, msg.find('"', 6) - 6);
        return server_error("42601", -104, "SQL0104 - Token " + token + " was not valid.");
    }
    if (msg.find("syntax error") != std::string::npos || msg.rfind("incomplete input", 0) == 0 ||
        msg.rfind("unrecognized token", 0) == 0)
        return server_error("42601", -104, "SQL0104 - Token was not valid. (" + msg + ")");
    if (msg.rfind("no such table: ", 0) == 0) {
        std::string lib, obj;
        split_name(after("no such table: "), lib, obj);
        return server_error("42704", -204, "SQL0204 - " + obj + " in " + lib + " type *FILE not found.");
    }
    if (msg.rfind("no such view: ", 0) == 0 || msg.rfind("no such index: ", 0) == 0 ||
        msg.rfind("unknown database ", 0) == 0 || msg.rfind("no such trigger: ", 0) == 0)
        return server_error("42704", -204, "SQL0204 - Object not found. (" + msg + ")");
    if (msg.rfind("no such column: ", 0) == 0)
        return server_error(
            "42703", -206,
            "SQL0206 - Column or global variable " + upper_ascii(after("no such column: ")) + " not found.");
    if (msg.rfind("no such function: ", 0) == 0 ||
        msg.find("wrong number of arguments to function") != std::string::npos)
        return server_error("42884", -204, "SQL0204 - Routine not found. (" + msg + ")");
    if (msg.find("already exists") != std::string::npos)
        return server_error("42710", -601, "SQL0601 - Object already exists. (" + msg + ")");
    if (msg.find("integer overflow") != std::string::npos)
        return server_error("22003", -802, "SQL0802 - Data conversion or data mapping error.");
    if (msg.find("values for") != std::string::npos && msg.find("columns") != std::string::npos)
        return server_error("42802", -117, "SQL0117 - Statement contains wrong number of values.");
    return server_error("58004", -901, "SQL0901 - SQL system error. (" + msg + ")");
}

}  // namespace kdrv
