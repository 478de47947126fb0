/*
 * Turns one statement of an SQL procedure body into a BodyStep that a caller can run, and rewrites
 * a statement's uses of a variable into host markers. Each statement is tokenised with comments
 * dropped, then sorted by its first word. Control-flow words are refused, DECLARE goes to a cursor
 * or variable parser, and OPEN, CLOSE, SET and SELECT INTO are split into names plus the SQL left
 * to run. Anything else passes through whole. Failures come back through the error out-parameter
 * as SQLSTATE 42601, SQLCODE -104 diagnostics, with the function returning false.
 */
#include "procedure_body.h"

#include <algorithm>
#include <optional>

#include "database.h"
#include "lexer.h"
#include "text.h"

namespace kdrv {

namespace {

// Builds the syntax-error diagnostic that names the offending token and lists the statement kinds
// that are accepted.
Diag not_runnable(std::string_view token) {
    return server_error("42601", -104,
                        "SQL0104 - Token " + std::string(token) +
                            " was not valid. (The stand-in runs these statements in a procedure body: "
                            "DECLARE of variables and cursors, SET, SELECT INTO, OPEN, CLOSE and single SQL "
                            "statements.)");
}

// Comments are dropped so that positional checks, such as OPEN taking exactly two tokens, are not
// thrown off by them.
std::vector<Token> tokens_of(std::string_view sql) {
    std::vector<Token> out;
    size_t pos = 0;
    while (auto t = next_token(sql, pos))
        if (t->kind != Token::Comment) out.push_back(*t);
    return out;
}

bool is_punct(std::string_view sql, const Token& t, char c) {
    return t.kind == Token::Punct && sql[t.begin] == c;
}

// An ordinary name in upper case (one that starts with "@" or "$" too, which SQLite would
// take for a marker), a delimited one as written inside its quotes.
std::optional<std::string> name_of(std::string_view sql, const Token& t) {
    if (t.kind == Token::Word) return word_of(sql, t);
    // Parameter tokens beginning with @ or $ count as names; other parameter forms fall through to
    // delimited_name.
    if (t.kind == Token::Parameter && (sql[t.begin] == '@' || sql[t.begin] == '$'))
        return upper_ascii(t.text(sql));
    return delimited_name(sql, t);
}

// Index of the first Word `word` at parenthesis depth 0 from token `from`; tokens.size() when
// there is none.
size_t find_word(std::string_view sql, const std::vector<Token>& toks, size_t from, std::string_view word) {
    // Parentheses are counted so that a DEFAULT or INTO inside a nested expression or subquery is
    // not taken.
    int depth = 0;
    for (size_t k = from; k < toks.size(); ++k) {
        if (is_punct(sql, toks[k], '(')) ++depth;
        if (is_punct(sql, toks[k], ')')) --depth;
        if (depth == 0 && word_of(sql, toks[k]) == word) return k;
    }
    return toks.size();
}

// "name[, name...]" from token k; k is left on the token after the list.
std::vector<std::string> name_list(std::string_view sql, const std::vector<Token>& toks, size_t& k) {
    std::vector<std::string> names;
    // Stops at the first token that is not a name, or after a name not followed by a comma; a
    // trailing comma leaves k just past the comma.
    while (k < toks.size()) {
        auto n = name_of(sql, toks[k]);
        if (!n) break;
        names.push_back(*n);
        ++k;
        if (k < toks.size() && is_punct(sql, toks[k], ',')) {
            ++k;
            continue;
        }
        break;
    }
    return names;
}

// Gives the text of token k, or fallback when k runs past the end, so an error can point at a
// token that may not exist.
std::string token_text(std::string_view sql, const std::vector<Token>& toks, size_t k,
                       std::string_view fallback) {
    return std::string(k < toks.size() ? toks[k].text(sql) : fallback);
}

// Token 0 is DECLARE, so the name list starts at token 1; e.g. "DECLARE a, b INTEGER DEFAULT 5"
// gives names A and B, checks the type text "INTEGER" and keeps "5" as the default expression.
bool parse_declare(std::string_view sql, const std::vector<Token>& toks, BodyStep& step, Diag& error) {
    size_t k = 1;
    std::vector<std::string> names = name_list(sql, toks, k);
    std::string next = k < toks.size() ? word_of(sql, toks[k]) : "";
    // Handler and condition declarations are refused by their keyword, as is a DECLARE with no
    // name after it.
    if (names.empty() || next == "HANDLER" || next == "CONDITION") {
        error = not_runnable(names.empty() ? token_text(sql, toks, k, "DECLARE") : next);
        return false;
    }
    // Sensitivity and scroll keywords between the name and CURSOR are skipped, so "DECLARE c
    // INSENSITIVE SCROLL CURSOR FOR ..." is still read as a cursor.
    size_t c = k;
    while (c < toks.size()) {
        std::string w = word_of(sql, toks[c]);
        if (w != "ASENSITIVE" && w != "INSENSITIVE" && w != "SENSITIVE" && w != "NO" && w != "SCROLL") break;
        ++c;
    }
    if (c < toks.size() && word_of(sql, toks[c]) == "CURSOR") {
        size_t f = c + 1;
        // Scans up to the FOR that starts the query, noting WITH RETURN on the way.
        for (; f < toks.size() && word_of(sql, toks[f]) != "FOR"; ++f)
            if (word_of(sql, toks[f]) == "RETURN" && word_of(sql, toks[f - 1]) == "WITH")
                step.with_return = true;
        // A cursor takes exactly one name and needs at least one token after FOR.
        if (names.size() != 1 || f + 1 >= toks.size()) {
            error = not_runnable(names.size() != 1 ? "," : "CURSOR");
            return false;
        }
        // "FOR READ ONLY" and "FOR FETCH ONLY" say what every cursor here is anyway
        size_t end = toks.size();
        // The trailing clause is stripped only when its FOR comes after the query's FOR; e.g. "...
        // FOR SELECT x FROM t FOR READ ONLY" keeps "SELECT x FROM t".
        if (end >= f + 4 && word_of(sql, toks[end - 1]) == "ONLY" && word_of(sql, toks[end - 3]) == "FOR" &&
            (word_of(sql, toks[end - 2]) == "READ" || word_of(sql, toks[end - 2]) == "FETCH"))
            end -= 3;
        step.kind = BodyStep::DeclareCursor;
        step.names = std::move(names);
        step.sql =
            trim(sql.substr(toks[f].end, (end < toks.size() ? toks[end].begin : sql.size()) - toks[f].end));
        return true;
    }
    // With names but nothing after them there is no type, so the error points at the last name.
    if (k >= toks.size()) {
        error = not_runnable(names.back());
        return false;
    }
    // The type runs from the token after the names up to DEFAULT or the end; DEFAULT is looked for
    // at depth 0, so parentheses in the type do not matter.
    size_t d = find_word(sql, toks, k, "DEFAULT");
    std::string type =
        trim(sql.substr(toks[k].begin, (d < toks.size() ? toks[d].begin : sql.size()) - toks[k].begin));
    if (!type_from_decl(type)) {
        error = server_error("42601", -104, "SQL0104 - Token " + type + " was not valid.");
        return false;
    }
    step.kind = BodyStep::DeclareVariables;
    step.names = std::move(names);
    // Without DEFAULT, step.sql stays empty from the reset in parse_body_step.
    if (d < toks.size()) step.sql = trim(sql.substr(toks[d].end));
    return true;
}

}  // namespace

bool parse_body_step(std::string_view sql, BodyStep& step, Diag& error) {
    // The step is reset first so that fields from an earlier use, such as with_return, do not
    // carry over.
    step = BodyStep{};
    std::vector<Token> toks = tokens_of(sql);
    std::string first = toks.empty() ? "" : word_of(sql, toks[0]);
    static const char* const control[] = {
        "IF",       "WHILE", "LOOP",  "REPEAT", "FOR", "CASE",   "ITERATE", "LEAVE",   "GOTO",   "SIGNAL",
        "RESIGNAL", "GET",   "FETCH", "BEGIN",  "END", "RETURN", "CALL",    "EXECUTE", "PREPARE"};
    if (std::any_of(std::begin(control), std::end(control), [&](const char* w) { return first == w; })) {
        error = not_runnable(first);
        return false;
    }
    if (first == "DECLARE") return parse_declare(sql, toks, step, error);
    if (first == "OPEN" || first == "CLOSE") {
        // OPEN and CLOSE must be exactly the keyword and one cursor name. With fewer than two
        // tokens the error names the keyword; otherwise it names the third token, or the keyword
        // when there is no third token.
        auto name = toks.size() == 2 ? name_of(sql, toks[1]) : std::nullopt;
        if (!name) {
            error = not_runnable(token_text(sql, toks, toks.size() < 2 ? 0 : 2, first));
            return false;
        }
        step.kind = first == "OPEN" ? BodyStep::Open : BodyStep::Close;
        step.names = {*name};
        return true;
    }
    // Needs a single name, '=', and at least one token after it; step.sql is the expression text
    // after '='. Other SET forms fall through and run as a plain statement.
    if (first == "SET" && toks.size() > 3 && is_punct(sql, toks[2], '=')) {
        if (auto target = name_of(sql, toks[1])) {
            step.kind = BodyStep::Set;
            step.names = {*target};
            step.sql = std::string(sql.substr(toks[2].end));
            return true;
        }
    }
    if (first == "SELECT") {
        // INTO is searched at depth 0 from token 1, so an INTO inside a subquery is ignored.
        size_t into = find_word(sql, toks, 1, "INTO");
        if (into < toks.size()) {
            size_t k = into + 1;
            step.names = name_list(sql, toks, k);
            bool from = k < toks.size() && word_of(sql, toks[k]) == "FROM";
            // The INTO list must be followed by FROM or by nothing; e.g. "SELECT a INTO x, y FROM
            // t" gives names X and Y and sql "SELECT a FROM t".
            if (step.names.empty() || (k < toks.size() && !from)) {
                error = not_runnable(token_text(sql, toks, k, "INTO"));
                return false;
            }
            step.kind = BodyStep::SelectInto;
            step.sql = std::string(sql.substr(0, toks[into].begin)) +
                       (from ? std::string(sql.substr(toks[k].begin)) : "");
            return true;
        }
    }
    // Any other statement is kept whole, with the kind left at its default from the reset.
    step.sql = std::string(sql);
    return true;
}

bool bind_variable(std::string& sql, std::string_view name) {
    // Names that are not plain identifiers are refused with false and sql untouched.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_ident_char) || !is_ident_start(name[0]))
        return false;
    std::string wanted = upper_ascii(name);
    std::vector<Token> toks = tokens_of(sql);
    std::string out;
    size_t copied = 0;
    for (size_t k = 0; k < toks.size(); ++k) {
        // A word next to a '.' belongs to a qualified name such as a column, not to the variable.
        bool qualified = (k > 0 && is_punct(sql, toks[k - 1], '.')) ||
                         (k + 1 < toks.size() && is_punct(sql, toks[k + 1], '.'));
        if (qualified || word_of(sql, toks[k]) != wanted) continue;
        out.append(sql, copied, toks[k].begin - copied);
        out += ":" + wanted;
        copied = toks[k].end;
    }
    // When nothing matched, sql is left as it was and false is returned; any match moves copied
    // past 0, since a token ends after it begins.
    if (copied == 0) return false;
    out.append(sql, copied);
    sql = std::move(out);
    return true;
}

}  // namespace kdrv
