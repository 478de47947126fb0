/*
 * Turns a table's declared column types into numbered rules and builds two triggers that pass each
 * new value through KDRV_FIT, the scalar function defined here. fit_function dispatches on the
 * rule number to a fit_* routine; each routine either returns the value (unchanged or rewritten)
 * or calls refuse, which packs a Db2 SQLSTATE, native code and message into the SQLite error text.
 * The trigger text names KDRV_FIT and the collation, so register_fit_function must have run on a
 * connection before those triggers fire there. unfit_table_of runs before an ALTER TABLE and
 * fit_table_of after it, rebuilding the triggers from the current columns.
 */
#include "assignment.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "datetime_value.h"
#include "decimal.h"
#include "lexer.h"
#include "text.h"
#include "types.h"

namespace kdrv {

namespace {

// These numbers are written as literals into trigger text and read back by fit_function, so
// existing triggers depend on their values; they start at 1 because 0 means no rule.
enum Rule { kChars = 1, kBytes, kDecimal, kInteger, kFloat, kDate, kTime, kTimestamp };

struct ColumnRule {
    std::string column;
    // Left at 0 for a column that keeps SQLite's behaviour; column_rules drops such columns.
    int rule = 0;
    long long length = 0;  // characters, bytes, precision, or an integer's bits
    int scale = 0;
};

// The rule of a column's declared type; 0 for one that keeps SQLite's ways.
ColumnRule rule_of(const std::string& column, const std::string& decl) {
    ColumnRule r{column};
    auto type = type_from_decl(decl);
    if (!type) return r;
    // Without a '(' in the declaration, character, binary and decimal columns get no rule,
    // whatever size type_from_decl reports.
    const bool sized = decl.find('(') != std::string::npos;
    switch (type->repr) {
        case Repr::Char:
        case Repr::VarChar:
            if (sized) r = {column, kChars, static_cast<long long>(type->size)};
            break;
        case Repr::Binary:
        case Repr::VarBinary:
            if (sized) r = {column, kBytes, static_cast<long long>(type->size)};
            break;
        case Repr::Decimal:
            if (sized) r = {column, kDecimal, static_cast<long long>(type->size), type->digits};
            break;
        case Repr::Integer:
            // The bit count gives the range later: SMALLINT 16, INTEGER 32, BIGINT 64; any other
            // integer type keeps rule 0.
            if (type->sql_type == SQL_SMALLINT) r = {column, kInteger, 16};
            if (type->sql_type == SQL_INTEGER) r = {column, kInteger, 32};
            if (type->sql_type == SQL_BIGINT) r = {column, kInteger, 64};
            break;
        case Repr::Float:
            r = {column, kFloat};
            break;
        case Repr::Date:
            r = {column, kDate};
            break;
        case Repr::Time:
            r = {column, kTime};
            break;
        case Repr::Timestamp:
            r = {column, kTimestamp};
            break;
        default:
            break;
    }
    return r;
}

void refuse(sqlite3_context* ctx, const char* state, int native, const std::string& message) {
    // Example error text: "KDRV:22001:-404:SQL0404 - Value for column or variable NAME too long.".
    std::string text = "KDRV:" + std::string(state) + ":" + std::to_string(native) + ":" + message;
    sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
}

std::string value_text(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    // The byte count is taken after sqlite3_value_text, so it measures the UTF-8 form; a null
    // pointer gives an empty string.
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v)))
             : "";
}

void result_text(sqlite3_context* ctx, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since the string is destroyed when this
    // returns.
    sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void too_long(sqlite3_context* ctx, const std::string& column) {
    refuse(ctx, "22001", -404, "SQL0404 - Value for column or variable " + column + " too long.");
}
void out_of_range(sqlite3_context* ctx, const std::string& column) {
    refuse(ctx, "22003", -406, "SQL0406 - Conversion error on assignment to column " + column + ".");
}
void no_number(sqlite3_context* ctx) {
    refuse(ctx, "22018", -420, "SQL0420 - Character in CAST argument not valid.");
}

// A string is measured in characters; what goes beyond the length may only be blanks,
// which Db2 leaves out of the length on assignment and cuts.
void fit_chars(sqlite3_context* ctx, sqlite3_value* v, long long length, const std::string& column) {
    const std::string s = value_text(v);
    // Length is counted in UTF-16 units, so a character outside the BMP counts as two.
    const std::u16string units = utf8_to_utf16(s);
    if (static_cast<long long>(units.size()) <= length) {
        // A value that fits is returned as it came, keeping its SQLite type.
        sqlite3_result_value(ctx, v);
        return;
    }
    // Only the ASCII space counts as a blank. Example: length 3 and "ab  " (4 units): unit 3 is a
    // blank, so "ab " is stored; "abcd" is refused with 22001.
    for (size_t k = static_cast<size_t>(length); k < units.size(); ++k)
        if (units[k] != u' ') return too_long(ctx, column);
    result_text(ctx, utf16_to_utf8(std::u16string_view(units).substr(0, static_cast<size_t>(length))));
}

void fit_decimal(sqlite3_context* ctx, sqlite3_value* v, long long precision, int scale,
                 const std::string& column) {
    // A float is first turned into text by double_text so its digits can be counted; any other
    // type is read as text.
    std::string s =
        sqlite3_value_type(v) == SQLITE_FLOAT ? double_text(sqlite3_value_double(v)) : value_text(v);
    auto shape = decimal_digits(s);
    if (!shape) return no_number(ctx);
    // Any non-text value is returned as text, so integers and floats stored into a sized DECIMAL
    // column become text.
    bool changed = sqlite3_value_type(v) != SQLITE_TEXT;
    // Example for DECIMAL(5,2): "123.456" has 3 fraction digits, is cut to "123.45", and its 3
    // integer digits fit 5 - 2; "1234.5" has 4 and is refused with 22003.
    if (shape->fraction > scale) {
        // Db2 cuts the extra digits on assignment: no rounding
        auto cut = scaled_decimal(s, scale);
        if (!cut) return out_of_range(ctx, column);
        s = *cut;
        // Measured again because the integer-digit check below must see the cut text.
        shape = decimal_digits(s);
        changed = true;
    }
    if (shape->integer > precision - scale) return out_of_range(ctx, column);
    if (changed)
        result_text(ctx, s);
    else
        sqlite3_result_value(ctx, v);
}

void fit_integer(sqlite3_context* ctx, sqlite3_value* v, long long bits, const std::string& column) {
    // For 16 bits: high 32767, low -32768. 64 bits uses INT64_MAX directly because 1LL << 63 would
    // overflow.
    const long long high = bits >= 64 ? INT64_MAX : (1LL << (bits - 1)) - 1;
    const long long low = -high - 1;
    long long n = 0;
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            n = sqlite3_value_int64(v);
            break;
        case SQLITE_FLOAT: {
            // Truncation goes toward zero (2.9 gives 2, -2.9 gives -2); the bounds are checked
            // against 2^63 before the cast, since casting an out-of-range double is undefined.
            const double d = std::trunc(sqlite3_value_double(v));
            if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
                return out_of_range(ctx, column);
            n = static_cast<long long>(d);
            break;
        }
        case SQLITE_TEXT: {
            const std::string s = value_text(v);
            // Text must read as a number (else 22018); scaled_decimal with scale 0 keeps its whole
            // part, and ERANGE from strtoll catches values beyond 64 bits.
            if (!is_number_text(s)) return no_number(ctx);
            auto whole = scaled_decimal(s, 0);
            if (!whole) return out_of_range(ctx, column);
            errno = 0;
            n = std::strtoll(whole->c_str(), nullptr, 10);
            if (errno == ERANGE) return out_of_range(ctx, column);
            break;
        }
        // Blobs pass through unchanged.
        default:
            sqlite3_result_value(ctx, v);
            return;
    }
    if (n < low || n > high) return out_of_range(ctx, column);
    // An integer input is kept as is; a float or text input is stored as the converted integer.
    if (sqlite3_value_type(v) == SQLITE_INTEGER)
        sqlite3_result_value(ctx, v);
    else
        sqlite3_result_int64(ctx, n);
}

void fit_float(sqlite3_context* ctx, sqlite3_value* v) {
    if (sqlite3_value_type(v) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, v);
        return;
    }
    const std::string s = value_text(v);
    double d = 0;
    // Infinities found by special_double_text are stored as doubles.
    if (special_double_text(s, d)) {
        if (std::isnan(d)) {
            sqlite3_result_text(ctx, "NaN", 3, SQLITE_STATIC);  // kept as text: SQLite would make NULL of it
        } else {
            sqlite3_result_double(ctx, d);
        }
        return;
    }
    if (!is_number_text(s)) return no_number(ctx);
    d = std::strtod(s.c_str(), nullptr);
    // A text such as "-0" parses to negative zero, which is stored as the blob kNegativeZeroBlob
    // rather than as a double.
    if (d == 0 && std::signbit(d)) {
        sqlite3_result_blob(ctx, kNegativeZeroBlob.data(), static_cast<int>(kNegativeZeroBlob.size()),
                            SQLITE_STATIC);
        return;
    }
    sqlite3_result_double(ctx, d);
}

// A timestamp text the stand-in reads back as it is: 2024-03-07, or that date followed by
// " ", "T" or "-", two-digit hours, minutes and seconds, and at most six fraction digits.
bool stored_timestamp_form(std::string_view s) {
    // The bounds check means digits() never reads past the end, even for a short string.
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    auto digits = [&](size_t from, size_t n) {
        for (size_t k = from; k < from + n; ++k)
            if (!digit(k)) return false;
        return true;
    };
    // Example: "2024-03-07" (10 chars) is accepted at once; a 19-char form needs digits at 11, 14
    // and 17.
    if (s.size() < 10 || !digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2))
        return false;
    if (s.size() == 10) return true;
    if (s.size() < 19 || !digits(11, 2) || !digits(14, 2) || !digits(17, 2)) return false;
    if (s.size() == 19) return true;
    // At most 26 characters caps the fraction at six digits, e.g. "2024-03-07 09:05:00.001500".
    return s[19] == '.' && s.size() <= 26 && digits(20, s.size() - 20);
}

void fit_datetime(sqlite3_context* ctx, sqlite3_value* v, int rule) {
    // Any non-text value, such as an integer, is refused as a syntax error (SQL0180).
    if (sqlite3_value_type(v) != SQLITE_TEXT) {
        refuse(ctx, "22007", -180, "SQL0180 - Syntax of date, time, or timestamp value not valid.");
        return;
    }
    const std::string s = value_text(v);
    DateTimeFields f;
    const DateTimeCheck check = rule == kDate   ? read_date(s, f)
                                : rule == kTime ? read_time(s, f)
                                                : read_timestamp(s, f);
    if (check == DateTimeCheck::Syntax) {
        refuse(ctx, "22007", -180, "SQL0180 - Syntax of date, time, or timestamp value not valid.");
        return;
    }
    if (check == DateTimeCheck::Value) {
        refuse(ctx, "22007", -181, "SQL0181 - Value in date, time, or timestamp string not valid.");
        return;
    }
    // A timestamp already in one of these forms is stored as written; others are rewritten by
    // timestamp_string.
    if (rule == kTimestamp && stored_timestamp_form(s)) {
        sqlite3_result_value(ctx, v);
        return;
    }
    const std::string stored = rule == kDate   ? date_string(f)
                               : rule == kTime ? time_string(f)
                                               : timestamp_string(f);
    // Returning the original when nothing changes makes the trigger's WHEN test equal, so no
    // rewrite happens.
    if (stored == s)
        sqlite3_result_value(ctx, v);
    else
        result_text(ctx, stored);
}

// KDRV_FIT(value, rule, length, scale, column): the value as the column stores it, or Db2's
// error for one it cannot hold.
void fit_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_value* v = argv[0];
    // NULL passes through for every rule; the trigger's IS NOT test then sees no difference.
    if (sqlite3_value_type(v) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const int rule = sqlite3_value_int(argv[1]);
    const long long length = sqlite3_value_int64(argv[2]);
    const int scale = sqlite3_value_int(argv[3]);
    const std::string column = value_text(argv[4]);
    switch (rule) {
        case kChars:
            // A blob stored into a character column is kept as it is.
            if (sqlite3_value_type(v) == SQLITE_BLOB) break;
            return fit_chars(ctx, v, length, column);
        case kBytes:
            // Binary values are refused when too long, never cut.
            if (sqlite3_value_bytes(v) > length) return too_long(ctx, column);
            break;
        case kDecimal:
            return fit_decimal(ctx, v, length, scale, column);
        case kInteger:
            return fit_integer(ctx, v, length, column);
        case kFloat:
            return fit_float(ctx, v);
        case kDate:
        case kTime:
        case kTimestamp:
            return fit_datetime(ctx, v, rule);
        default:
            break;
    }
    sqlite3_result_value(ctx, v);
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    // An embedded double quote is doubled: a"b becomes "a""b".
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string literal(std::string_view text) {
    std::string out = "'";
    // An embedded single quote is doubled, making an SQL string literal.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

struct TableName {
    std::string schema = "main";
    std::string table;
};

// The name a token gives: an ordinary name as written (SQLite matches it in any case), a
// delimited one without its quotes.
std::optional<std::string> name_token(std::string_view sql, const Token& t) {
    // Any other token goes to delimited_name, which may give nothing, and then the caller gives
    // up.
    if (t.kind == Token::Word) return std::string(t.text(sql));
    return delimited_name(sql, t);
}

// The table of "CREATE [TEMP] TABLE [IF NOT EXISTS] [schema.]table" or "ALTER TABLE
// [schema.]table"; `alter` tells which.
std::optional<TableName> table_of(std::string_view sql, bool& alter) {
    std::vector<Token> toks;
    size_t pos = 0;
    while (auto t = next_token(sql, pos))
        if (t->kind != Token::Comment) toks.push_back(*t);
    // Past the end word() yields an empty string, so a short statement fails the comparisons
    // instead of reading beyond the tokens.
    auto word = [&](size_t k) { return k < toks.size() ? word_of(sql, toks[k]) : std::string(); };
    TableName name;
    size_t k = 0;
    alter = word(0) == "ALTER";
    if (alter) {
        k = 1;
    } else if (word(0) == "CREATE") {
        k = 1;
        if (word(k) == "TEMP" || word(k) == "TEMPORARY") {
            name.schema = "temp";
            ++k;
        }
    } else {
        return std::nullopt;
    }
    if (word(k++) != "TABLE") return std::nullopt;
    // IF NOT EXISTS is skipped only for CREATE.
    if (!alter && word(k) == "IF" && word(k + 1) == "NOT" && word(k + 2) == "EXISTS") k += 3;
    if (k >= toks.size()) return std::nullopt;
    auto first = name_token(sql, toks[k]);
    if (!first) return std::nullopt;
    // A '.' punctuation token after the first name makes it schema.table.
    if (k + 2 < toks.size() && toks[k + 1].kind == Token::Punct && sql[toks[k + 1].begin] == '.') {
        auto second = name_token(sql, toks[k + 2]);
        if (!second) return std::nullopt;
        name.schema = *first;
        name.table = *second;
    } else {
        name.table = *first;
    }
    return name;
}

bool exec(sqlite3* db, const std::string& sql, Diag* error) {
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    // Callers passing nullptr, such as drop_triggers, ignore failures.
    if (error) *error = map_sqlite_error(db, rc);
    return false;
}

void drop_triggers(sqlite3* db, const TableName& name) {
    // IF EXISTS makes this harmless for a table that has no triggers yet.
    for (const char* kind : {"I", "U"})
        exec(db,
             "DROP TRIGGER IF EXISTS " + quoted_name(name.schema) + "." +
                 quoted_name(std::string("KDRV_FIT_") + kind + "_" + name.table),
             nullptr);
}

// The stored name of the table and its definition, or nothing when there is no such table.
bool table_definition(sqlite3* db, const TableName& name, std::string& stored, std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string q = "SELECT name, sql FROM " + quoted_name(name.schema) +
                    ".sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE";
    bool found = false;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, name.table.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) {
            stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            const unsigned char* text = sqlite3_column_text(st, 1);
            sql = text ? reinterpret_cast<const char*>(text) : "";
            found = true;
        }
    }
    // Finalize runs even when prepare failed; sqlite3_finalize on a null statement does nothing.
    sqlite3_finalize(st);
    return found;
}

std::vector<ColumnRule> column_rules(sqlite3* db, const TableName& name) {
    std::vector<ColumnRule> rules;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, type FROM pragma_table_info(?1, ?2)", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, name.table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.schema.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto text = [&](int k) {
                const unsigned char* t = sqlite3_column_text(st, k);
                return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
            };
            ColumnRule r = rule_of(text(0), text(1));
            // Only columns with a rule are kept; an empty result means no triggers.
            if (r.rule != 0) rules.push_back(std::move(r));
        }
    }
    sqlite3_finalize(st);
    return rules;
}

// A text's place in the order of KDRV_DATETIME: dates and timestamps (0), then times (1),
// by their stored form, then other texts (2) as they are.
std::pair<int, std::string> datetime_key(std::string_view text) {
    DateTimeFields f;
    // Timestamps are tried first; a text read_timestamp accepts ranks 0, one only read_time
    // accepts ranks 1, e.g. "09:05:00" sorts after every date.
    if (read_timestamp(text, f) == DateTimeCheck::Ok) return {0, timestamp_string(f)};
    if (read_time(text, f) == DateTimeCheck::Ok) return {1, time_string(f)};
    return {2, std::string(text)};
}

int collate_datetime(void*, int na, const void* a, int nb, const void* b) {
    const auto ka = datetime_key(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)));
    const auto kb = datetime_key(std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
    // The pair compares rank first, then the stored form, so differently written equal values
    // collate as equal.
    return ka < kb ? -1 : kb < ka ? 1 : 0;
}

}  // namespace

void register_fit_function(sqlite3* db) {
    sqlite3_create_function(db, "KDRV_FIT", 5, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fit_function,
                            nullptr, nullptr);
    // The collation is registered under kDateTimeCollation, the name the column declarations use.
    sqlite3_create_collation_v2(db, kDateTimeCollation, SQLITE_UTF8, nullptr, collate_datetime, nullptr);
}

void unfit_table_of(sqlite3* db, std::string_view statement) {
    bool alter = false;
    auto name = table_of(statement, alter);
    // A CREATE statement drops nothing here; fit_table_of handles it afterwards.
    if (name && alter) drop_triggers(db, *name);
}

bool fit_table_of(sqlite3* db, std::string_view statement, Diag& error) {
    bool alter = false;
    auto name = table_of(statement, alter);
    // Any other statement, or a table that cannot be found, is not an error.
    if (!name) return true;
    std::string stored, definition;
    if (!table_definition(db, *name, stored, definition)) return true;
    // Replaced by the stored name so trigger names and the ON clause use the table's own case.
    name->table = stored;
    drop_triggers(db, *name);
    // without a rowid there is no row to write again; a virtual table has no triggers
    const std::string u = upper_ascii(definition);
    // rfind with position 0 tests only whether the definition begins with CREATE VIRTUAL.
    if (u.find("WITHOUT ROWID") != std::string::npos || u.rfind("CREATE VIRTUAL", 0) == 0) return true;
    const std::vector<ColumnRule> rules = column_rules(db, *name);
    if (rules.empty()) return true;
    std::string when, sets, columns;
    for (const ColumnRule& r : rules) {
        const std::string col = quoted_name(r.column);
        const std::string args = std::to_string(r.rule) + ", " + std::to_string(r.length) + ", " +
                                 std::to_string(r.scale) + ", " + literal(upper_ascii(r.column)) + ")";
        // IS NOT treats NULLs as comparable, and COLLATE BINARY compares bytes regardless of the
        // column's collation. One term reads: NEW."NAME" IS NOT KDRV_FIT(NEW."NAME", 1, 10, 0,
        // 'NAME') COLLATE BINARY; args already ends with the closing parenthesis.
        when += std::string(when.empty() ? "" : " OR ") + "NEW." + col + " IS NOT KDRV_FIT(NEW." + col +
                ", " + args + " COLLATE BINARY";
        // One assignment reads: "NAME" = KDRV_FIT("NAME", 1, 10, 0, 'NAME').
        sets += std::string(sets.empty() ? "" : ", ") + col + " = KDRV_FIT(" + col + ", " + args;
        columns += std::string(columns.empty() ? "" : ", ") + col;
    }
    const std::string table = quoted_name(name->table);
    const std::string body =
        " WHEN " + when + " BEGIN UPDATE " + table + " SET " + sets + " WHERE rowid = NEW.rowid; END";
    const std::string prefix = "CREATE TRIGGER " + quoted_name(name->schema) + ".";
    // The insert trigger is made first; if it fails, the update trigger is not attempted and error
    // holds that first failure.
    return exec(db, prefix + quoted_name("KDRV_FIT_I_" + name->table) + " AFTER INSERT ON " + table + body,
                &error) &&
           exec(db,
                prefix + quoted_name("KDRV_FIT_U_" + name->table) + " AFTER UPDATE OF " + columns + " ON " +
                    table + body,
                &error);
}

}  // namespace kdrv
