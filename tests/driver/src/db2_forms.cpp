#include "db2_forms.h"

#include <cstdlib>
#include <vector>

#include "lexer.h"
#include "text.h"
#include "token_list.h"

namespace kdrv {

namespace {

// identity_of looks for this prefix in upper-cased text, so it must stay all upper-case.
constexpr std::string_view kMark = "/*KDRV_IDENTITY ";

// Adds parenthesis matching to the token list; `list`, `word` and `punct` come from TokenList.
struct Tokens : TokenList {
    using TokenList::TokenList;

    // The token after the parenthesis that closes the one at `open`.
    size_t after_close(size_t open) const {
        // Counting starts at `open` itself, so depth is 1 there and the matching ')' brings it
        // back to 0. For tokens ( a ( b ) ) with open at 0, the inner pair cancels and the result
        // is 6. With no matching ')' the result is the list's size.
        int depth = 0;
        for (size_t i = open; i < list.size(); ++i) {
            if (punct(i, '(')) ++depth;
            if (punct(i, ')') && --depth == 0) return i + 1;
        }
        return list.size();
    }
};

std::string identity_columns(std::string_view sql) {
    const Tokens t(sql);
    std::string out;
    size_t copied = 0;
    // The scan starts at 1 because GENERATED needs a type token before it.
    for (size_t i = 1; i < t.list.size(); ++i) {
        if (t.word(i) != "GENERATED") continue;
        size_t k = i + 1;
        std::string generation;
        if (t.word(k) == "ALWAYS") {
            generation = "ALWAYS";
            k += 1;
        } else if (t.word(k) == "BY" && t.word(k + 1) == "DEFAULT") {
            generation = "BY DEFAULT";
            k += 2;
        } else {
            // A GENERATED followed by neither ALWAYS nor BY DEFAULT is left as written.
            continue;
        }
        if (t.word(k) != "AS" || t.word(k + 1) != "IDENTITY") continue;
        size_t end = k + 2;
        std::string options;
        // The options are the raw text inside the parentheses, without them. `end` then points
        // past the ')'.
        if (t.punct(end, '(')) {
            const size_t close = t.after_close(end);
            options = std::string(sql.substr(t.list[end].end, t.list[close - 1].begin - t.list[end].end));
            end = close;
        }
        // the type before GENERATED: a word, with its (length) if it has one
        size_t type = i - 1;
        // For DECIMAL(10, 0) the walk goes back from ')' to its '(', then one more step onto the
        // type word.
        if (t.punct(type, ')')) {
            int depth = 0;
            for (; type > 0; --type) {
                if (t.punct(type, ')')) ++depth;
                if (t.punct(type, '(') && --depth == 0) break;
            }
            --type;
        }
        const size_t type_begin = t.list[type].begin;
        const std::string declared(sql.substr(type_begin, t.list[i].begin - type_begin));
        // The text since the last match is kept up to the type. The type and the whole clause are
        // replaced.
        out.append(sql.substr(copied, type_begin - copied));
        out += "INTEGER ";
        out += kMark;
        out += generation + " TYPE=" + std::string(trim(declared)) + " " + options + "*/";
        // The loop resumes after the clause's last token, so its own words are not scanned again.
        copied = t.list[end - 1].end;
        i = end - 1;
    }
    out.append(sql.substr(copied));
    return out;
}

// Turns `SELECT cols FROM FINAL TABLE (INSERT ...) [ORDER BY INPUT SEQUENCE]` into `INSERT ...
// RETURNING cols`; any other text comes back unchanged. For example, `SELECT ID FROM FINAL TABLE
// (INSERT INTO T VALUES (1))` becomes `INSERT INTO T VALUES (1) RETURNING ID`.
std::string final_table(std::string_view sql) {
    const Tokens t(sql);
    if (t.word(0) != "SELECT") return std::string(sql);
    // Only a FROM at the SELECT's own level counts; one inside a subquery's parentheses has a
    // depth above 0.
    int depth = 0;
    for (size_t i = 1; i + 3 < t.list.size(); ++i) {
        if (t.punct(i, '(')) ++depth;
        if (t.punct(i, ')')) --depth;
        if (depth != 0 || t.word(i) != "FROM" || t.word(i + 1) != "FINAL" || t.word(i + 2) != "TABLE" ||
            !t.punct(i + 3, '('))
            continue;
        const size_t close = t.after_close(i + 3);
        // The parenthesis must open with INSERT, or the statement stays as it is.
        if (close > t.list.size() || t.word(i + 4) != "INSERT") return std::string(sql);
        size_t rest = close;
        if (t.word(rest) == "ORDER" && t.word(rest + 1) == "BY" && t.word(rest + 2) == "INPUT" &&
            t.word(rest + 3) == "SEQUENCE")
            rest += 4;
        if (rest != t.list.size()) return std::string(sql);  // other clauses: left for SQLite to refuse
        // The columns are the text between SELECT and FROM, and the insert is the text inside the
        // parentheses; both are trimmed.
        const std::string_view columns = sql.substr(t.list[0].end, t.list[i].begin - t.list[0].end);
        const std::string_view insert =
            sql.substr(t.list[i + 4].begin, t.list[close - 1].begin - t.list[i + 4].begin);
        return std::string(trim(insert)) + " RETURNING " + std::string(trim(columns));
    }
    return std::string(sql);
}

// CREATE [UNIQUE] INDEX [S.]I ON S.T (...): SQLite names the library on the index alone.
std::string index_on_library_table(std::string_view sql) {
    const Tokens t(sql);
    // UNIQUE shifts every later position by one.
    size_t i = t.word(1) == "UNIQUE" ? 2 : 1;
    if (t.word(0) != "CREATE" || t.word(i) != "INDEX") return std::string(sql);
    const size_t name = i + 1;
    // A '.' right after the index name means the name is already qualified, so ON sits two tokens
    // further on.
    const bool qualified = t.punct(name + 1, '.');
    const size_t on = qualified ? name + 3 : name + 1;
    // Only a table written as S.T is rewritten: on+1 is the library, on+2 the dot and on+3 the
    // table.
    if (t.word(on) != "ON" || !t.punct(on + 2, '.')) return std::string(sql);
    const std::string library(t.list[on + 1].text(sql));
    std::string out(sql.substr(0, t.list[name].begin));
    // The library goes before an unqualified index name; a qualified one keeps its own.
    if (!qualified) out += library + ".";
    // The text is copied from the index name up to the library, then resumes at the table name,
    // which drops `S.`. For example, `CREATE INDEX I ON S.T (A)` becomes `CREATE INDEX S.I ON T
    // (A)`.
    out.append(sql.substr(t.list[name].begin, t.list[on + 1].begin - t.list[name].begin));
    out.append(sql.substr(t.list[on + 3].begin));
    return out;
}

// CREATE [OR REPLACE] VIEW L.V AS ... L.T ...: SQLite refuses a view of an attached library
// that names its own library, so the view's query names the library's tables bare.
std::string view_of_library(std::string_view sql) {
    const Tokens t(sql);
    // OR REPLACE moves VIEW to position 3.
    size_t i = t.word(1) == "OR" && t.word(2) == "REPLACE" ? 3 : 1;
    // The view name must be qualified: L at i+1 and '.' at i+2.
    if (t.word(0) != "CREATE" || t.word(i) != "VIEW" || !t.punct(i + 2, '.')) return std::string(sql);
    const std::string library = t.word(i + 1);
    if (library.empty()) return std::string(sql);
    std::string out;
    size_t copied = 0;
    // The scan starts at i+4, past the view's own `L.V`.
    for (size_t k = i + 4; k + 1 < t.list.size(); ++k) {
        // A token that itself follows a dot is skipped, so in `X.L.T` the L stays.
        if (t.word(k) != library || !t.punct(k + 1, '.') || (k > 0 && t.punct(k - 1, '.'))) continue;
        // `L.` is dropped by copying up to L and resuming after the dot.
        out.append(sql.substr(copied, t.list[k].begin - copied));
        copied = t.list[k + 1].end;
    }
    out.append(sql.substr(copied));
    return out;
}

// A SELECT's "FOR UPDATE [OF cols]" or "FOR READ ONLY" at its end: SQLite has neither (every
// read is as good as FOR READ ONLY, and its writes lock the whole file).
std::string without_for_update(std::string_view sql) {
    // A quick test on the first six characters comes before tokenizing; WITH is matched as a
    // prefix.
    const std::string first = upper_ascii(trim(sql).substr(0, 6));
    if (first != "SELECT" && first.rfind("WITH", 0) != 0) return std::string(sql);
    const Tokens t(sql);
    if (t.word(0) != "SELECT" && t.word(0) != "WITH") return std::string(sql);
    for (size_t k = 1; k + 1 < t.list.size(); ++k) {
        if (t.word(k) != "FOR") continue;
        const bool update = t.word(k + 1) == "UPDATE";
        // READ ONLY counts only as the statement's last two tokens.
        const bool read_only = t.word(k + 1) == "READ" && t.word(k + 2) == "ONLY" && k + 3 == t.list.size();
        if (!update && !read_only) continue;
        // FOR UPDATE must end the statement or be followed by OF; anything after OF is accepted as
        // its column list.
        if (update && k + 2 < t.list.size() && t.word(k + 2) != "OF") continue;
        // Everything from FOR to the end is cut off.
        return std::string(sql.substr(0, t.list[k].begin));
    }
    return std::string(sql);
}

// RETURNING, which SQLite has and Db2 for i has not: written as a delimited name, so that the
// statement fails with a syntax error there as on Db2.
std::string refuse_returning(std::string_view sql) {
    const Tokens t(sql);
    std::string out;
    size_t copied = 0;
    // Every RETURNING word is replaced by the delimited name, wherever it stands. This pass runs
    // before final_table, so the RETURNING that final_table writes is not touched.
    for (size_t k = 0; k < t.list.size(); ++k) {
        if (t.word(k) != "RETURNING") continue;
        out.append(sql.substr(copied, t.list[k].begin - copied));
        out += "\"RETURNING\"";
        copied = t.list[k].end;
    }
    out.append(sql.substr(copied));
    return out;
}

// Reads a number at `i`, or a '-' followed by a number, as a signed value; anything else gives
// nullopt. atoll stops at the first non-digit, so 1.5 reads as 1.
std::optional<long long> number_after(const Tokens& t, size_t i) {
    if (i < t.list.size() && t.list[i].kind == Token::Number)
        return std::atoll(std::string(t.list[i].text(t.sql)).c_str());
    if (t.punct(i, '-') && i + 1 < t.list.size() && t.list[i + 1].kind == Token::Number)
        return -std::atoll(std::string(t.list[i + 1].text(t.sql)).c_str());
    return std::nullopt;
}

}  // namespace

// Each pass runs only when the upper-cased input holds its keyword anywhere, even inside a
// literal; the pass itself then checks the statement's form. `upper` comes from the input, so
// these tests do not see text that an earlier pass added.
std::string db2_forms_as_sqlite(std::string_view sql) {
    const std::string upper = upper_ascii(sql);
    std::string text(sql);
    if (upper.find("IDENTITY") != std::string::npos) text = identity_columns(text);
    if (upper.find("RETURNING") != std::string::npos) text = refuse_returning(text);
    if (upper.find("FINAL") != std::string::npos) text = final_table(text);
    if (upper.find("INDEX") != std::string::npos) text = index_on_library_table(text);
    if (upper.find("VIEW") != std::string::npos) text = view_of_library(text);
    if (upper.find("FOR") != std::string::npos) text = without_for_update(text);
    return text;
}

// Finds the mark whose column name matches `column` without regard to case and parses the mark's
// body into IdentityInfo. Without such a column the result is nullopt.
std::optional<IdentityInfo> identity_of(std::string_view create, std::string_view column) {
    // the column's definition: its name (bare or delimited, any case) and then the mark
    const std::string upper = upper_ascii(create);
    const std::string name = upper_ascii(column);
    for (size_t at = upper.find(kMark); at != std::string::npos; at = upper.find(kMark, at + 1)) {
        // the definition starts after the comma or parenthesis before it
        size_t from = 0;
        for (char c : {',', '('})
            if (size_t found = upper.rfind(c, at); found != std::string::npos)
                from = std::max(from, found + 1);
        const std::string before = trim(std::string_view(upper).substr(from, at - from));
        // "NAME INTEGER" or "\"NAME\" INTEGER"
        const size_t blank = before.find_last_of(" \t\n");
        // A text with no blank has no name before its type, so this mark is not the column's.
        if (blank == std::string::npos) continue;
        std::string declared_name(trim(before.substr(0, blank)));
        // `"ID"` compares as ID, and the comparison uses upper-cased text, so a delimited
        // lower-case name matches as well.
        if (declared_name.size() >= 2 && declared_name.front() == '"')
            declared_name = declared_name.substr(1, declared_name.size() - 2);
        if (declared_name != name) continue;
        // Positions found in `upper` index `create` directly, and the body is read from `create`,
        // so the type keeps its case.
        const size_t end = create.find("*/", at);
        const std::string_view body = create.substr(at + kMark.size(), end - at - kMark.size());
        const Tokens t(body);
        IdentityInfo info;
        // Anything other than ALWAYS as the first word is read as BY DEFAULT.
        info.generation = t.word(0) == "ALWAYS" ? "ALWAYS" : "BY DEFAULT";
        // TYPE=<type>: up to the options
        const size_t type_at = body.find("TYPE=");
        // The type ends at the first blank outside parentheses, so DECIMAL(10, 0) stays whole
        // despite its inner blank. For example, `ALWAYS TYPE=DECIMAL(10, 0) START WITH 5` gives
        // the type DECIMAL(10, 0).
        size_t options_from = type_at + 5;
        size_t depth = 0;
        for (; options_from < body.size(); ++options_from) {
            const char c = body[options_from];
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (c == ' ' && depth == 0) break;
        }
        info.type = std::string(body.substr(type_at + 5, options_from - type_at - 5));
        const Tokens options(body.substr(options_from));
        for (size_t k = 0; k < options.list.size(); ++k) {
            const std::string w = options.word(k);
            // START WITH and INCREMENT BY without a readable number fall back to 1. MINVALUE,
            // MAXVALUE and CACHE are left empty in that case.
            if (w == "START" && options.word(k + 1) == "WITH")
                info.start = number_after(options, k + 2).value_or(1);
            if (w == "INCREMENT" && options.word(k + 1) == "BY")
                info.increment = number_after(options, k + 2).value_or(1);
            if (w == "MINVALUE") info.minimum = number_after(options, k + 1);
            if (w == "MAXVALUE") info.maximum = number_after(options, k + 1);
            if (w == "CACHE") info.cache = number_after(options, k + 1);
            // The word before CYCLE is checked, so NO CYCLE leaves cycle false.
            if (w == "CYCLE" && options.word(k - 1) != "NO") info.cycle = true;
        }
        return info;
    }
    return std::nullopt;
}

}  // namespace kdrv
