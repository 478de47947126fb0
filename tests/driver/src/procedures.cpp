/*
 * Keeps procedure definitions from CREATE PROCEDURE in a SQLite table, answers ODBC's
 * procedure-column catalog from them, and runs a CALL by walking the body one statement at a time.
 * A definition is matched with regexes and a hand-written parameter parser, and its body is
 * checked step by step before it is stored. Each stored row is one overload, keyed by schema, name
 * and marker count. Every CALL, catalog request and DROP rereads the table. During a call,
 * parameters and declared variables share one upper-cased name map that is handed to run, so that
 * body statements bind them by name.
 */
#include "procedures.h"

#include <algorithm>
#include <map>
#include <regex>

#include "procedure_body.h"
#include "text.h"

namespace kdrv {

namespace {

// One parsed parameter or catalog-only entry. type comes from type_from_decl on the declaration
// text, and type_name keeps that text up to its first parenthesis, so "DECIMAL(10,2)" gives
// "DECIMAL".
struct ParamDef {
    std::string name;
    SQLSMALLINT mode = SQL_PARAM_INPUT;  // 1, 2, 4; 3 result column, 5 return value
    std::string type_name;
    ColumnType type;
};

// One stored overload. On reload params is rebuilt from the stored list text, while params_text
// itself stays empty.
struct ProcDef {
    std::string schema, name;
    std::vector<ParamDef> params;
    std::string params_text;  // the parameter list as written, kept for the catalog
    std::string body;
    // Counts the entries that take a ? marker in a CALL: IN, OUT and INOUT; RESULT and RETURN
    // entries add nothing. For (IN A INT, OUT B INT, RESULT R INT) this gives 2, and that count is
    // what tells overloads of one name apart.
    size_t markers() const {
        size_t n = 0;
        for (const auto& p : params)
            n += p.mode == SQL_PARAM_INPUT || p.mode == SQL_PARAM_INPUT_OUTPUT || p.mode == SQL_PARAM_OUTPUT;
        return n;
    }
};

// One name: either a double-quoted name whose inner quotes are doubled, or a word starting with a
// letter, _, $, # or @. The CREATE, DROP and CALL patterns splice it inside their capturing
// groups.
const std::string kName = R"((?:"(?:[^"]|"")+"|[A-Za-z_$#@][A-Za-z0-9_$#@]*))";

using Match = std::match_results<std::string_view::const_iterator>;

// An ordinary name folds to upper case; a delimited one keeps its case, quotes undoubled.
std::string fold_name(std::string_view n) {
    if (n.size() >= 2 && n.front() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < n.size(); ++i) {
            out.push_back(n[i]);
            // The stop condition leaves out the closing quote; after a copied quote the next
            // character is its doubled partner and is skipped, so "a""b" gives a"b.
            if (n[i] == '"') ++i;
        }
        return out;
    }
    return upper_ascii(n);
}

// The characters an undelimited name is made of, the same set as the tail of kName.
bool is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '#' || c == '@';
}

// Parts of a list separated by commas outside parentheses and quotes.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    // The loop runs one position past the end and treats it as a comma, so the last part is
    // emitted without a separate step.
    for (size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : ',';
        // Inside quotes only the matching quote counts, so commas and parentheses in literals or
        // delimited names never split.
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        else if (c == ',' && depth == 0) {
            std::string part = trim(text.substr(start, i - start));
            // An empty part is kept only when a real comma ends it: "a,,b" gives "a", "" and "b",
            // while "a," and blank text add no trailing empty part.
            if (!part.empty() || i < text.size()) parts.push_back(part);
            start = i + 1;
        }
    }
    return parts;
}

// The syntax diagnostic this file reports for every parse failure, naming the token or text that
// could not be read.
Diag syntax_error(std::string_view token) {
    return server_error("42601", -104, "SQL0104 - Token " + std::string(token) + " was not valid.");
}

// Reads each comma-separated part as an optional mode word, a name and a type declaration. A blank
// list yields no parameters. The first bad part stops parsing with a syntax error, and entries
// already parsed stay in out.
bool parse_params(std::string_view list, std::vector<ParamDef>& out, Diag& error) {
    if (trim(list).empty()) return true;
    for (const std::string& part : split_list(list)) {
        std::string_view rest = part;
        ParamDef p;
        size_t i = 0;
        while (i < rest.size() && is_word_char(rest[i])) ++i;
        // word is the leading run of name characters; it is compared whole with the mode keywords,
        // so a name such as INOUT_X is never taken as a mode.
        std::string word = upper_ascii(rest.substr(0, i));
        static const std::pair<const char*, SQLSMALLINT> modes[] = {{"IN", SQL_PARAM_INPUT},
                                                                    {"OUT", SQL_PARAM_OUTPUT},
                                                                    {"INOUT", SQL_PARAM_INPUT_OUTPUT},
                                                                    {"RESULT", SQL_RESULT_COL},
                                                                    {"RETURN", SQL_RETURN_VALUE}};
        // A mode applies only when whitespace follows the word; rest then starts at the name. A
        // parameter without a mode stays SQL_PARAM_INPUT.
        for (const auto& [m, code] : modes)
            if (word == m && i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n')) {
                p.mode = code;
                rest = rest.substr(i);
                while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n'))
                    rest.remove_prefix(1);
            }
        size_t end = 0;
        // For a delimited name, end steps over doubled quotes up to the closing quote and then one
        // past it. An unclosed name leaves end beyond rest.size(), which the check below refuses.
        if (!rest.empty() && rest.front() == '"') {
            end = 1;
            while (end < rest.size() &&
                   !(rest[end] == '"' && (end + 1 >= rest.size() || rest[end + 1] != '"')))
                end += rest[end] == '"' ? 2 : 1;
            ++end;
        } else {
            while (end < rest.size() && is_word_char(rest[end])) ++end;
        }
        // end == 0 means the part does not begin with a name at all.
        if (end == 0 || end > rest.size()) {
            error = syntax_error(part);
            return false;
        }
        p.name = fold_name(rest.substr(0, end));
        std::string decl = trim(rest.substr(end));
        // Everything after the name is the type; when there is none the whole part is reported,
        // otherwise the declaration.
        auto type = type_from_decl(decl);
        if (!type) {
            error = syntax_error(decl.empty() ? part : decl);
            return false;
        }
        p.type = *type;
        p.type_name = trim(upper_ascii(decl.substr(0, decl.find('('))));
        out.push_back(std::move(p));
    }
    return true;
}

// "CREATE [OR REPLACE] PROCEDURE S.N (params) ... BEGIN body END"
bool parse_definition(std::string_view sql, bool& replace, ProcDef& def, Diag& error) {
    // Built once and never freed. It matches up to and including the opening parenthesis; group 1
    // is OR REPLACE, and groups 2 and 3 are the schema and the name, which must be qualified.
    static const std::regex& head = *new std::regex(
        R"(^\s*CREATE\s+(OR\s+REPLACE\s+)?PROCEDURE\s+()" + kName + R"()\s*\.\s*()" + kName + R"()\s*\()",
        std::regex::icase);
    Match m;
    if (!std::regex_search(sql.begin(), sql.end(), m, head)) {
        error = syntax_error("PROCEDURE");
        return false;
    }
    replace = m[1].matched;
    def.schema = fold_name(m[2].str());
    def.name = fold_name(m[3].str());
    size_t open = static_cast<size_t>(m.position(0) + m.length(0));
    size_t close = open;
    // Finds the matching parenthesis with a depth count, so type arguments such as DECIMAL(10,2)
    // stay inside the list. Without a match, close ends at sql.size().
    for (int depth = 1; close < sql.size(); ++close) {
        if (sql[close] == '(') ++depth;
        if (sql[close] == ')' && --depth == 0) break;
    }
    def.params_text = std::string(sql.substr(open, close - open));
    if (close >= sql.size() || !parse_params(def.params_text, def.params, error)) {
        // parse_params sets its own diagnostic; a failure without one is the missing closing
        // parenthesis.
        if (error.state.empty()) error = syntax_error("(");
        return false;
    }
    // The first BEGIN and the last END are found in an upper-cased copy, and the body is cut from
    // the original text so it keeps its case. For ") BEGIN SELECT 1; END" the body is " SELECT 1;
    // ".
    std::string tail = upper_ascii(sql.substr(close + 1));
    auto begin = tail.find("BEGIN");
    auto end = tail.rfind("END");
    if (begin == std::string::npos || end == std::string::npos || end < begin + 5) {
        error = syntax_error("BEGIN");
        return false;
    }
    def.body = std::string(sql.substr(close + 1 + begin + 5, end - begin - 5));
    return true;
}

// A NULL column reads as an empty string.
std::string column_text(sqlite3_stmt* st, int k) {
    const unsigned char* t = sqlite3_column_text(st, k);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// The types whose argument length is checked in UTF-16 code units.
bool is_character(SQLSMALLINT t) {
    return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR;
}

// The value a CALL hands the body for an IN or INOUT parameter, checked as Db2 converts it.
bool argument_value(const ParamDef& p, const Cell& in, Cell& out, Diag& error) {
    out = in;
    // Only text arguments are converted or checked; numbers, NULL and other kinds pass as given.
    if (in.kind != Cell::Text) return true;
    if (is_numeric_sql_type(p.type.sql_type)) {
        // The whole trimmed text must be a number, else 22018. Integer types are then read with
        // strtoll and floating types with strtod, while other numeric representations keep the
        // text.
        if (!is_number_text(trim(in.s))) {
            error = server_error("22018", -420, "SQL0420 - Character in CAST argument not valid.");
            return false;
        }
        if (p.type.repr == Repr::Integer) {
            out.kind = Cell::Int;
            out.i = std::strtoll(in.s.c_str(), nullptr, 10);
        } else if (p.type.repr == Repr::Float) {
            out.kind = Cell::Real;
            out.d = std::strtod(in.s.c_str(), nullptr);
        }
    } else if (is_character(p.type.sql_type) && utf8_to_utf16(in.s).size() > p.type.size) {
        error =
            server_error("22001", -404, "SQL0404 - Value for column or variable " + p.name + " too long.");
        return false;
    }
    return true;
}

}  // namespace

// Looks only at the head; the caller hands the whole text, body included, to procedure_statement.
bool starts_procedure_definition(std::string_view sql) {
    static const std::regex& head =
        *new std::regex(R"(^\s*CREATE\s+(OR\s+REPLACE\s+)?PROCEDURE\s)", std::regex::icase);
    return std::regex_search(sql.begin(), sql.end(), head);
}

// Allows the ODBC escape's opening brace; CALL must be followed by whitespace.
bool is_call_statement(std::string_view sql) {
    static const std::regex& call = *new std::regex(R"(^\s*\{?\s*CALL\s)", std::regex::icase);
    return std::regex_search(sql.begin(), sql.end(), call);
}

// Recursive match: % tries every suffix of the remaining text, _ consumes one character, and a
// backslash compares the next pattern character literally. So "KD%" matches "KDRV", and "A\_B"
// matches only "A_B". A lone trailing backslash compares as itself.
bool pattern_matches(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    char c = pattern.front();
    if (c == '%') {
        for (size_t skip = 0; skip <= text.size(); ++skip)
            if (pattern_matches(pattern.substr(1), text.substr(skip))) return true;
        return false;
    }
    if (text.empty()) return false;
    if (c == '_') return pattern_matches(pattern.substr(1), text.substr(1));
    if (c == '\\' && pattern.size() > 1) {
        return pattern[1] == text.front() && pattern_matches(pattern.substr(2), text.substr(1));
    }
    return c == text.front() && pattern_matches(pattern.substr(1), text.substr(1));
}

namespace {

// Lives in SQLite's main schema; one row per overload, and SEQ keeps the order of creation.
constexpr const char* kTable = "main.KDRV_PROCEDURES";

// Reads all definitions ordered by schema, name and creation, reparsing each stored parameter list
// with its errors ignored. Before the first CREATE the table does not exist, the prepare fails,
// and the list is empty.
std::vector<ProcDef> load_procedures(sqlite3* db) {
    std::vector<ProcDef> defs;
    sqlite3_stmt* st = nullptr;
    std::string sql =
        std::string("SELECT SCHEM, NAME, PARAMS, BODY FROM ") + kTable + " ORDER BY SCHEM, NAME, SEQ";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return defs;  // no procedure defined yet
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        ProcDef d;
        d.schema = column_text(st, 0);
        d.name = column_text(st, 1);
        Diag ignored;
        parse_params(column_text(st, 2), d.params, ignored);
        d.body = column_text(st, 3);
        defs.push_back(std::move(d));
    }
    sqlite3_finalize(st);
    return defs;
}

// Prepares, binds each string to the positional ? markers in order, steps once and finalizes.
// Binding and stepping are skipped when the prepare fails, and either failure becomes a mapped
// diagnostic.
bool exec_bound(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts, Diag& error) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (size_t k = 0; rc == SQLITE_OK && k < texts.size(); ++k)
        sqlite3_bind_text(st, static_cast<int>(k + 1), texts[k].c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        error = map_sqlite_error(db, rc);
        return false;
    }
    return true;
}

}  // namespace

// Handles CREATE PROCEDURE and DROP PROCEDURE, setting handled for them. Any other text returns
// true with handled left as the caller set it.
bool Database::procedure_statement(std::string_view sql, Result& result, Diag& error, bool& handled) {
    // Must match the whole text, allowing one trailing semicolon.
    static const std::regex& drop = *new std::regex(
        R"(^\s*DROP\s+PROCEDURE\s+()" + kName + R"()\s*\.\s*()" + kName + R"()\s*;?\s*$)", std::regex::icase);
    Match m;
    if (starts_procedure_definition(sql)) {
        handled = true;
        ProcDef def;
        bool replace = false;
        if (!parse_definition(sql, replace, def, error)) return false;
        // Db2 checks the body when the procedure is made; so does the stand-in, for what it can run
        size_t at = 0;
        std::string statement;
        BodyStep step;
        // Every body statement is parsed but not run. The first one parse_body_step refuses fails
        // the CREATE, and nothing is stored. One step object is reused for all of them.
        while (next_statement(def.body, at, statement))
            if (!parse_body_step(statement, step, error)) return false;
        // The table is created on the first definition.
        std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                             "(SEQ INTEGER PRIMARY KEY AUTOINCREMENT, SCHEM TEXT, NAME TEXT, MARKERS "
                             "INTEGER, PARAMS TEXT, BODY TEXT)";
        if (!exec_bound(db_, create, {}, error)) return false;
        // Only a row with the same schema, name and marker count conflicts; one with another count
        // is a separate overload and is left alone. Without OR REPLACE the conflict gives 42723,
        // and with it the old row is deleted before the insert.
        for (const ProcDef& existing : load_procedures(db_)) {
            if (existing.schema != def.schema || existing.name != def.name ||
                existing.markers() != def.markers())
                continue;
            if (!replace) {
                error =
                    server_error("42723", -454,
                                 "SQL0454 - Routine " + def.name + " in " + def.schema + " already exists.");
                return false;
            }
            std::string del =
                std::string("DELETE FROM ") + kTable + " WHERE SCHEM = ? AND NAME = ? AND MARKERS = ?";
            if (!exec_bound(db_, del, {def.schema, def.name, std::to_string(def.markers())}, error))
                return false;
        }
        std::string ins = std::string("INSERT INTO ") + kTable +
                          "(SCHEM, NAME, MARKERS, PARAMS, BODY) VALUES (?, ?, ?, ?, ?)";
        // The parameter list is stored as written and reparsed whenever it is loaded.
        if (!exec_bound(db_, ins,
                        {def.schema, def.name, std::to_string(def.markers()), def.params_text, def.body},
                        error))
            return false;
        result = Result{};
        result.row_count = 0;
        return true;
    }
    // DROP removes every overload of the name, and gives 42704 when there is none.
    if (std::regex_match(sql.begin(), sql.end(), m, drop)) {
        handled = true;
        std::string schema = fold_name(m[1].str()), name = fold_name(m[2].str());
        bool found = false;
        for (const ProcDef& d : load_procedures(db_)) found = found || (d.schema == schema && d.name == name);
        if (!found) {
            error =
                server_error("42704", -204, "SQL0204 - " + name + " in " + schema + " type *PROC not found.");
            return false;
        }
        std::string del = std::string("DELETE FROM ") + kTable + " WHERE SCHEM = ? AND NAME = ?";
        if (!exec_bound(db_, del, {schema, name}, error)) return false;
        result = Result{};
        result.row_count = 0;
        return true;
    }
    return true;
}

// Builds the 19 columns of ODBC's procedure-column result. An absent schema or name matches every
// procedure, while a given one is a search pattern. PROCEDURE_CAT and other unset cells keep a
// default Cell. Rows follow the load order: schema, name, creation.
bool Database::procedure_columns(const std::optional<std::string>& schema,
                                 const std::optional<std::string>& name, Result& result, Diag&) {
    static const std::pair<const char*, const char*> kColumns[] = {
        {"PROCEDURE_CAT", "VARCHAR(128)"},  {"PROCEDURE_SCHEM", "VARCHAR(128)"},
        {"PROCEDURE_NAME", "VARCHAR(128)"}, {"COLUMN_NAME", "VARCHAR(128)"},
        {"COLUMN_TYPE", "SMALLINT"},        {"DATA_TYPE", "SMALLINT"},
        {"TYPE_NAME", "VARCHAR(128)"},      {"COLUMN_SIZE", "INTEGER"},
        {"BUFFER_LENGTH", "INTEGER"},       {"DECIMAL_DIGITS", "SMALLINT"},
        {"NUM_PREC_RADIX", "SMALLINT"},     {"NULLABLE", "SMALLINT"},
        {"REMARKS", "VARCHAR(254)"},        {"COLUMN_DEF", "VARCHAR(254)"},
        {"SQL_DATA_TYPE", "SMALLINT"},      {"SQL_DATETIME_SUB", "SMALLINT"},
        {"CHAR_OCTET_LENGTH", "INTEGER"},   {"ORDINAL_POSITION", "INTEGER"},
        {"IS_NULLABLE", "VARCHAR(3)"}};
    result = Result{};
    result.has_result_set = true;
    for (const auto& [col, decl] : kColumns) result.columns.push_back(Column{col, *type_from_decl(decl)});
    for (const ProcDef& d : load_procedures(db_)) {
        if ((schema && !pattern_matches(*schema, d.schema)) || (name && !pattern_matches(*name, d.name)))
            continue;
        // ODBC's order within a procedure: the return value, the parameters in call order,
        // then the result columns.
        std::vector<const ParamDef*> ordered;
        // Three passes put RETURN entries first, then the marker parameters in declared order,
        // then RESULT columns.
        for (int pass : {0, 1, 2})
            for (const ParamDef& p : d.params) {
                int group = p.mode == SQL_RETURN_VALUE ? 0 : p.mode == SQL_RESULT_COL ? 2 : 1;
                if (group == pass) ordered.push_back(&p);
            }
        int64_t ordinal = 0;
        for (const ParamDef* p : ordered) {
            std::vector<Cell> row(result.columns.size());
            row[1] = text_cell(d.schema);
            row[2] = text_cell(d.name);
            row[3] = text_cell(p->name);
            row[4] = int_cell(p->mode);
            row[5] = int_cell(p->type.sql_type);
            row[6] = text_cell(p->type_name);
            // COLUMN_SIZE and BUFFER_LENGTH both report the declared size.
            row[7] = int_cell(static_cast<int64_t>(p->type.size));
            row[8] = int_cell(static_cast<int64_t>(p->type.size));
            // DECIMAL_DIGITS is filled only for decimal and timestamp types, and NUM_PREC_RADIX is
            // 10 only for numeric ones.
            if (p->type.repr == Repr::Decimal || p->type.repr == Repr::Timestamp)
                row[9] = int_cell(p->type.digits);
            if (is_numeric_sql_type(p->type.sql_type)) row[10] = int_cell(10);
            row[11] = int_cell(SQL_NULLABLE);
            row[14] = int_cell(p->type.sql_type);
            // Only marker-taking parameters are numbered from 1: for (RETURN R INT, IN A INT,
            // RESULT C INT), R gets 0, A gets 1 and C gets 0.
            row[17] = int_cell(p->mode == SQL_PARAM_INPUT || p->mode == SQL_PARAM_INPUT_OUTPUT ||
                                       p->mode == SQL_PARAM_OUTPUT
                                   ? ++ordinal
                                   : 0);
            row[18] = text_cell("YES");
            result.rows.push_back(std::move(row));
        }
    }
    return true;
}

bool Database::call_procedure(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos,
                              const Config& cfg, bool autocommit, CallOutcome& outcome, Diag& error) {
    // The argument list cannot contain ")", and each argument must be a bare "?"; anything else is
    // refused as a syntax error.
    static const std::regex& call = *new std::regex(
        R"(^\s*\{?\s*CALL\s+()" + kName + R"()\s*\.\s*()" + kName + R"()\s*(?:\(([^)]*)\))?\s*\}?\s*;?\s*$)",
        std::regex::icase);
    Match m;
    if (!std::regex_match(sql.begin(), sql.end(), m, call)) {
        error = syntax_error("CALL");
        return false;
    }
    std::string schema = fold_name(m[1].str()), name = fold_name(m[2].str());
    // Group 3 is the text between the parentheses; a CALL without parentheses has no arguments.
    std::vector<std::string> args = m[3].matched ? split_list(m[3].str()) : std::vector<std::string>{};
    if (args.size() == 1 && args[0].empty()) args.clear();
    for (const auto& a : args)
        if (a != "?") {
            error = syntax_error(a);
            return false;
        }
    const ProcDef* def = nullptr;
    std::vector<ProcDef> defs = load_procedures(db_);
    for (const ProcDef& d : defs)
        if (d.schema == schema && d.name == name && d.markers() == args.size()) def = &d;
    if (!def) {
        error = server_error(
            "42884", -440,
            "SQL0440 - Routine " + name + " in " + schema + " not found with specified parameters.");
        return false;
    }
    // Makes sure enough bound values remain before any is consumed.
    if (param_pos + args.size() > params.size()) {
        error = wrong_parameter_count();
        return false;
    }
    NamedValues named;
    std::vector<std::pair<int, const ParamDef*>> outs;
    int marker = 0;
    // In declared order, the n-th marker parameter takes the next bound value and is marker n for
    // outputs. OUT parameters skip conversion and start as an empty Cell. Keys are upper-cased, so
    // a delimited lower-case name is found by its upper-case form too.
    for (const ParamDef& p : def->params) {
        if (p.mode != SQL_PARAM_INPUT && p.mode != SQL_PARAM_INPUT_OUTPUT && p.mode != SQL_PARAM_OUTPUT)
            continue;
        ++marker;
        const Cell& given = params[param_pos++];
        Cell value;
        if (p.mode != SQL_PARAM_OUTPUT && !argument_value(p, given, value, error)) return false;
        named[upper_ascii(p.name)] = value;
        if (p.mode != SQL_PARAM_INPUT) outs.emplace_back(marker, &p);
    }
    // Cursors declared in the body, and the cursor whose result each result is ("" for a
    // statement's own).
    struct Cursor {
        std::string select;
        bool with_return = false;
        bool open = false;
    };
    std::map<std::string, Cursor> cursors;
    // Kept the same length as outcome.results: entry k names the cursor that produced results[k],
    // or is empty for a plain statement. This lets CLOSE find and remove its own result.
    std::vector<std::string> result_cursors;
    auto undeclared = [&](const std::string& n) {
        return server_error("42703", -206, "SQL0206 - Column or global variable " + n + " not found.");
    };
    size_t pos = 0;
    std::string statement;
    // The body is split and parsed again at each CALL.
    while (next_statement(def->body, pos, statement)) {
        BodyStep step;
        if (!parse_body_step(statement, step, error)) return false;
        Result r;
        // Body statements get no positional values, only the named ones, so this position is just
        // a throwaway.
        size_t none = 0;
        switch (step.kind) {
            case BodyStep::DeclareVariables:
                for (const std::string& v : step.names) {
                    std::string key = upper_ascii(v);
                    // A variable may not reuse the name of a parameter or an earlier variable
                    // (42734).
                    if (named.count(key)) {
                        error = server_error(
                            "42734", -590, "SQL0590 - Name " + v + " specified in " + name + " not unique.");
                        return false;
                    }
                    Cell value;
                    // A DEFAULT runs as "SELECT expression" with the names declared so far, so it
                    // can use earlier variables. The first column of the first row becomes the
                    // value; without a DEFAULT the value is an empty Cell. Each name in one
                    // DECLARE evaluates the expression again.
                    if (!step.sql.empty()) {
                        if (!run("SELECT " + step.sql, {}, none, cfg, autocommit, r, error, &named))
                            return false;
                        if (!r.rows.empty() && !r.rows[0].empty()) value = r.rows[0][0];
                    }
                    named[key] = value;
                }
                continue;
            // Only records the query; nothing runs until OPEN.
            case BodyStep::DeclareCursor: {
                std::string key = upper_ascii(step.names[0]);
                if (cursors.count(key)) {
                    error = server_error(
                        "42734", -590,
                        "SQL0590 - Name " + step.names[0] + " specified in " + name + " not unique.");
                    return false;
                }
                cursors[key] = Cursor{step.sql, step.with_return, false};
                continue;
            }
            case BodyStep::Open:
            case BodyStep::Close: {
                auto c = cursors.find(upper_ascii(step.names[0]));
                if (c == cursors.end()) {
                    error =
                        server_error("34000", -504, "SQL0504 - Cursor " + step.names[0] + " not declared.");
                    return false;
                }
                bool opening = step.kind == BodyStep::Open;
                // Opening an open cursor gives 24502, and closing a closed one gives 24501.
                if (c->second.open == opening) {
                    error =
                        opening
                            ? server_error("24502", -502, "SQL0502 - Cursor " + c->first + " already open.")
                            : server_error("24501", -501, "SQL0501 - Cursor " + c->first + " not open.");
                    return false;
                }
                c->second.open = opening;
                // Closing removes the cursor's result at the same index in both vectors, keeping
                // them aligned. After OPEN A, OPEN B, CLOSE A, only B's result is left. Reopening
                // appends a fresh result at the end.
                if (!opening) {
                    // a closed cursor returns nothing to the caller
                    auto at = std::find(result_cursors.begin(), result_cursors.end(), c->first);
                    if (at != result_cursors.end()) {
                        outcome.results.erase(outcome.results.begin() + (at - result_cursors.begin()));
                        result_cursors.erase(at);
                    }
                    continue;
                }
                // the query runs when the cursor opens, with the variables' values of that moment
                if (!run(c->second.select, {}, none, cfg, autocommit, r, error, &named)) return false;
                // A cursor without WITH RETURN still runs its query, but its rows are dropped.
                if (c->second.with_return) {
                    outcome.results.push_back(std::move(r));
                    result_cursors.push_back(c->first);
                }
                continue;
            }
            case BodyStep::Set:
            case BodyStep::SelectInto: {
                // Every target must already be a parameter or a declared variable, else 42703.
                for (const std::string& target : step.names)
                    if (!named.count(upper_ascii(target))) {
                        error = undeclared(upper_ascii(target));
                        return false;
                    }
                // SET evaluates "SELECT expression" and takes the first column of the first row,
                // or an empty Cell when there is no row. SELECT INTO runs its SELECT as stored.
                std::string select = step.kind == BodyStep::Set ? "SELECT " + step.sql : step.sql;
                if (!run(select, {}, none, cfg, autocommit, r, error, &named)) return false;
                if (step.kind == BodyStep::Set) {
                    named[upper_ascii(step.names[0])] =
                        r.rows.empty() || r.rows[0].empty() ? Cell{} : r.rows[0][0];
                    continue;
                }
                // SELECT INTO refuses more than one row (21000) and more targets than columns
                // (07001); extra columns are ignored.
                if (r.rows.size() > 1) {
                    error = server_error("21000", -811, "SQL0811 - Result of SELECT more than one row.");
                    return false;
                }
                if (step.names.size() > r.columns.size()) {
                    error = server_error("07001", -326, "SQL0326 - Too many host variables specified.");
                    return false;
                }
                // no row leaves the targets as they were (Db2's SQLSTATE 02000)
                for (size_t k = 0; k < step.names.size() && !r.rows.empty(); ++k)
                    named[upper_ascii(step.names[k])] = r.rows[0][k];
                continue;
            }
            // Any other statement adds its result with an empty cursor name, so no CLOSE ever
            // removes it.
            case BodyStep::Statement:
                if (!run(step.sql, {}, none, cfg, autocommit, r, error, &named)) return false;
                outcome.results.push_back(std::move(r));
                result_cursors.emplace_back();
                continue;
        }
    }
    // Reports each OUT and INOUT parameter's final value with its 1-based marker number and
    // declared type.
    for (const auto& [k, p] : outs)
        outcome.outputs.push_back(CallOutput{k, p->type, named[upper_ascii(p->name)]});
    return true;
}

}  // namespace kdrv
