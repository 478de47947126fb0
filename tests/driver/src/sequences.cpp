/*
 * Keeps sequences as rows of a KDRV_SEQUENCES table in the sequence's library, SQLite's main
 * database when unqualified. sequence_statement runs CREATE and DROP SEQUENCE as SQLite statements
 * on that table, and next_value_as_function rewrites NEXT VALUE FOR into KDRV_NEXTVAL calls, which
 * register_sequence_function must have installed on the connection. A row's NEXT column holds the
 * value the next call hands out. Names are folded by the same Tokens::name when stored and when
 * looked up, so they match.
 */
#include "sequences.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "lexer.h"
#include "text.h"
#include "token_list.h"

namespace kdrv {

namespace {

struct Tokens : TokenList {
    using TokenList::TokenList;

    // An ordinary name folded to upper case, a delimited one as written.
    std::string name(size_t i) const {
        // A delimited name keeps its case, so "seq" and SEQ are different sequences.
        if (auto delimited = delimited_name(sql, list[i])) return *delimited;
        return upper_ascii(list[i].text(sql));
    }
    std::optional<int64_t> number(size_t i) const {
        // A leading '-' token negates the number after it, as in START WITH -5.
        bool negative = punct(i, '-');
        if (negative) ++i;
        if (i >= list.size() || list[i].kind != Token::Number) return std::nullopt;
        const int64_t value = std::strtoll(std::string(list[i].text(sql)).c_str(), nullptr, 10);
        return negative ? -value : value;
    }
};

// [LIB.]S at `at`: the library ("main" when unqualified), the name, and the token after it.
struct QualifiedName {
    std::string library, name;
    size_t next = 0;
};

// MYLIB.S1 gives {MYLIB, S1, at + 3}; a bare s1 gives {main, S1, at + 1}.
std::optional<QualifiedName> qualified_at(const Tokens& t, size_t at) {
    if (at >= t.list.size() || (t.list[at].kind != Token::Word && t.list[at].kind != Token::Quoted))
        return std::nullopt;
    if (t.punct(at + 1, '.') && at + 2 < t.list.size())
        return QualifiedName{t.name(at), t.name(at + 2), at + 3};
    return QualifiedName{"main", t.name(at), at + 1};
}

// Doubles each quote, so O'NEIL becomes 'O''NEIL'.
std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// MYLIB gives "MYLIB".KDRV_SEQUENCES; main stays unquoted.
std::string table_of(const std::string& library) {
    return (library == "main" ? std::string("main") : "\"" + library + "\"") + ".KDRV_SEQUENCES";
}

bool exec(sqlite3* db, const std::string& sql, Diag& error) {
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    error = map_sqlite_error(db, rc);
    return false;
}

bool library_known(sqlite3* db, const std::string& library) {
    if (library == "main") return true;
    bool found = false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA database_list", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            found =
                found || upper_ascii(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) == library;
    sqlite3_finalize(st);
    return found;
}

// Any other type name, such as BIGINT, gets the int64 maximum.
int64_t type_maximum(const std::string& type) {
    if (type == "SMALLINT") return std::numeric_limits<int16_t>::max();
    if (type == "INTEGER" || type == "INT") return std::numeric_limits<int32_t>::max();
    return std::numeric_limits<int64_t>::max();
}

bool create_sequence(sqlite3* db, const Tokens& t, Diag& error) {
    // Tokens 0 and 1 are CREATE SEQUENCE, so the name starts at token 2.
    const auto name = qualified_at(t, 2);
    if (!name) {
        error = server_error("42601", -104, "SQL0104 - Token was not valid. (CREATE SEQUENCE)");
        return false;
    }
    if (!library_known(db, name->library)) {
        error = server_error("42704", -204, "SQL0204 - " + name->library + " in QSYS type *LIB not found.");
        return false;
    }
    std::string type = "INTEGER";
    std::optional<int64_t> start, minimum, maximum, cache = 20;
    int64_t increment = 1;
    bool cycle = false, order = false;
    // Options match anywhere after the name and in any order; a repeated option keeps its last
    // value, and NO is found by looking one token back.
    for (size_t k = name->next; k < t.list.size(); ++k) {
        const std::string w = t.word(k);
        if (w == "AS") type = t.word(++k);
        if (w == "START" && t.word(k + 1) == "WITH") start = t.number(k + 2);
        if (w == "INCREMENT" && t.word(k + 1) == "BY") increment = t.number(k + 2).value_or(1);
        if (w == "MINVALUE" && t.word(k - 1) != "NO") minimum = t.number(k + 1);
        if (w == "MAXVALUE" && t.word(k - 1) != "NO") maximum = t.number(k + 1);
        if (w == "CYCLE") cycle = t.word(k - 1) != "NO";
        if (w == "ORDER") order = t.word(k - 1) != "NO";
        // CACHE defaults to 20; NO CACHE is stored as 0.
        if (w == "CACHE") cache = t.number(k + 1);
        if (w == "NO" && t.word(k + 1) == "CACHE") cache.reset();
    }
    // Db2's defaults: an ascending sequence runs from 1 to the type's largest value, a
    // descending one from -1 down; it starts at its minimum (ascending) or maximum.
    const int64_t low = minimum.value_or(increment > 0 ? 1 : -type_maximum(type) - 1);
    // INCREMENT BY -2 AS SMALLINT with no bounds gives low -32768, high -1 and first -1.
    const int64_t high = maximum.value_or(increment > 0 ? type_maximum(type) : -1);
    const int64_t first = start.value_or(increment > 0 ? low : high);
    const std::string table = table_of(name->library);
    // The table is made on first use in each library; NEXT starts equal to START.
    if (!exec(db,
              "CREATE TABLE IF NOT EXISTS " + table +
                  "(NAME TEXT PRIMARY KEY, DATA_TYPE TEXT, START INTEGER, INCREMENT INTEGER, MINIMUM INTEGER,"
                  " MAXIMUM INTEGER, CYCLE TEXT, CACHE INTEGER, ORDERED TEXT, NEXT INTEGER)",
              error))
        return false;
    const std::string insert = "INSERT INTO " + table + " VALUES (" + literal(name->name) + ", " +
                               literal(type) + ", " + std::to_string(first) + ", " +
                               std::to_string(increment) + ", " + std::to_string(low) + ", " +
                               std::to_string(high) + ", " + literal(cycle ? "YES" : "NO") + ", " +
                               (cache ? std::to_string(*cache) : std::string("0")) + ", " +
                               literal(order ? "YES" : "NO") + ", " + std::to_string(first) + ")";
    const int rc = sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
    // A duplicate name may come back as SQLITE_CONSTRAINT or as the extended
    // SQLITE_CONSTRAINT_PRIMARYKEY; either becomes 42710.
    if (rc == SQLITE_CONSTRAINT || sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_PRIMARYKEY) {
        error = server_error(
            "42710", -601,
            "SQL0601 - " + name->name + " in " + name->library + " type *DTAARA already exists.");
        return false;
    }
    if (rc == SQLITE_OK) return true;
    error = map_sqlite_error(db, rc);
    return false;
}

bool drop_sequence(sqlite3* db, const Tokens& t, Diag& error) {
    const auto name = qualified_at(t, 2);
    if (!name) {
        error = server_error("42601", -104, "SQL0104 - Token was not valid. (DROP SEQUENCE)");
        return false;
    }
    const std::string sql = "DELETE FROM " + table_of(name->library) + " WHERE NAME = " + literal(name->name);
    // An unknown library, a library without the table, or no matching row all end in 42704; tokens
    // after the name, such as RESTRICT, are not read.
    if (library_known(db, name->library) &&
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) == 1)
        return true;
    error = server_error("42704", -204,
                         "SQL0204 - " + name->name + " in " + name->library + " type *DTAARA not found.");
    return false;
}

// Reads the row named by argv (library, then name), returns its NEXT and writes back the advanced
// value.
void next_value_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    const std::string library = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string name = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const std::string table = table_of(library);
    sqlite3_stmt* st = nullptr;
    const std::string read =
        "SELECT NEXT, INCREMENT, MINIMUM, MAXIMUM, CYCLE FROM " + table + " WHERE NAME = " + literal(name);
    if (sqlite3_prepare_v2(db, read.c_str(), -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
        sqlite3_finalize(st);
        // Errors are raised as text of the form KDRV:SQLSTATE:native:message.
        const std::string message =
            "KDRV:42704:-204:SQL0204 - " + name + " in " + library + " type *DTAARA not found.";
        sqlite3_result_error(ctx, message.c_str(), -1);
        return;
    }
    const int64_t value = sqlite3_column_int64(st, 0), increment = sqlite3_column_int64(st, 1);
    const int64_t low = sqlite3_column_int64(st, 2), high = sqlite3_column_int64(st, 3);
    const bool cycle = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 4))) == "YES";
    sqlite3_finalize(st);
    // NEXT lies outside [low, high] once a non-cycling sequence was parked past a bound below;
    // such a call fails with 23522 and changes nothing.
    if (value > high || value < low) {
        sqlite3_result_error(
            ctx, "KDRV:23522:-359:SQL0359 - Value for identity column or sequence not available.", -1);
        return;
    }
    int64_t next = value + increment;
    if ((increment > 0 && (next > high || next < value)) || (increment < 0 && (next < low || next > value)))
        next = cycle ? (increment > 0 ? low : high) : (increment > 0 ? high + 1 : low - 1);
    if (increment > 0 && value == high && !cycle && high == std::numeric_limits<int64_t>::max()) next = value;
    const std::string write =
        "UPDATE " + table + " SET NEXT = " + std::to_string(next) + " WHERE NAME = " + literal(name);
    // The caller gets the value read before the advance; a failed UPDATE yields SQLite's message
    // instead.
    if (sqlite3_exec(db, write.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
        return;
    }
    sqlite3_result_int64(ctx, value);
}

}  // namespace

bool sequence_statement(sqlite3* db, std::string_view sql, bool& handled, Diag& error) {
    // Only the first six characters, trimmed and upper-cased, are checked before tokenizing; true
    // with handled false means the statement was left alone.
    const std::string first = upper_ascii(trim(sql).substr(0, 6));
    handled = false;
    if (first != "CREATE" && first.rfind("DROP", 0) != 0) return true;
    const Tokens t(sql);
    // CREATE TABLE, DROP INDEX and the like end here as not handled.
    if (t.word(1) != "SEQUENCE") return true;
    handled = true;
    return t.word(0) == "CREATE" ? create_sequence(db, t, error) : drop_sequence(db, t, error);
}

std::string next_value_as_function(std::string_view sql) {
    const Tokens t(sql);
    std::string out;
    size_t copied = 0;
    for (size_t k = 0; k + 3 < t.list.size(); ++k) {
        if (t.word(k) != "NEXT" || t.word(k + 1) != "VALUE" || t.word(k + 2) != "FOR") continue;
        const auto name = qualified_at(t, k + 3);
        if (!name) continue;
        out.append(sql.substr(copied, t.list[k].begin - copied));
        out += "KDRV_NEXTVAL(" + literal(name->library) + ", " + literal(name->name) + ")";
        // Resumes after the name's last token: SELECT NEXT VALUE FOR MYLIB.S1 FROM T becomes
        // SELECT KDRV_NEXTVAL('MYLIB', 'S1') FROM T.
        copied = t.list[name->next - 1].end;
        k = name->next - 1;
    }
    out.append(sql.substr(copied));
    return out;
}

void register_sequence_function(sqlite3* db) {
    // A scalar function of exactly two arguments, so the step and final callbacks are null.
    sqlite3_create_function(db, "KDRV_NEXTVAL", 2, SQLITE_UTF8, nullptr, next_value_function, nullptr,
                            nullptr);
}

}  // namespace kdrv
