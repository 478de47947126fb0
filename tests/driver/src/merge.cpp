/*
 * Parses one MERGE statement of a fixed shape into MergeParts and rebuilds its work as SQLite
 * statements. A local tokenizer turns the text into Word, Quoted, Literal and Punct tokens. Parser
 * then walks them through a single cursor, pos_, that every matching method advances only on
 * success. parse_merge calls these in clause order, reparses the UPDATE SET text with a nested
 * Parser, and checks that each '?' lies inside the VALUES rows. The builders then prefix every
 * statement with the same common table, so all of them bind the same parameter values.
 */
#include "merge.h"

#include <vector>

#include "database.h"
#include "text.h"

namespace kdrv {

namespace {

// Distinct from the shared lexer's Token: Quoted is a double-quoted name, and Literal is a
// single-quoted string.
struct Token {
    enum Kind { Word, Quoted, Literal, Punct } kind;
    size_t begin, end;  // offsets into the statement
};

// Unlike the shared lexer, bytes of 0x80 or above are not name characters, so each one becomes its
// own Punct.
bool ident_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c == '#' || c == '@';
}
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Returns false only for an unterminated quote. "--" comments are dropped, and a run of name
// characters that starts with a digit is also a Word.
bool tokenize(std::string_view sql, std::vector<Token>& out) {
    size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            size_t b = i++;
            for (;; ++i) {
                if (i >= sql.size()) return false;
                if (sql[i] == c) {
                    // A doubled quote stays inside the token: 'a''b' is a single Literal.
                    if (i + 1 < sql.size() && sql[i + 1] == c) {
                        ++i;
                        continue;
                    }
                    break;
                }
            }
            ++i;
            out.push_back({c == '"' ? Token::Quoted : Token::Literal, b, i});
        } else if (ident_char(c)) {
            size_t b = i;
            while (i < sql.size() && ident_char(sql[i])) ++i;
            out.push_back({Token::Word, b, i});
        } else {
            out.push_back({Token::Punct, i, i + 1});
            ++i;
        }
    }
    return true;
}

class Parser {
public:
    // The parser keeps a view, so the text must outlive it.
    Parser(std::string_view sql, std::vector<Token> tokens) : sql_(sql), t_(std::move(tokens)) {}

    bool at_end() const { return pos_ >= t_.size(); }
    std::string_view text(const Token& t) const { return sql_.substr(t.begin, t.end - t.begin); }
    bool is_word(std::string_view w) const {
        return !at_end() && t_[pos_].kind == Token::Word && iequals(text(t_[pos_]), w);
    }
    bool is_punct(char p) const {
        return !at_end() && t_[pos_].kind == Token::Punct && sql_[t_[pos_].begin] == p;
    }

    bool word(std::string_view w) {
        if (!is_word(w)) return false;
        ++pos_;
        return true;
    }
    bool punct(char p) {
        if (!is_punct(p)) return false;
        ++pos_;
        return true;
    }
    // A name: a word that is no keyword of the statement, or a quoted identifier.
    bool name(std::string& out) {
        if (at_end()) return false;
        const Token& t = t_[pos_];
        if (t.kind != Token::Quoted && t.kind != Token::Word) return false;
        // These keywords are refused as names, so a missing alias fails instead of taking USING or
        // ON as the alias.
        if (t.kind == Token::Word && (is_word("AS") || is_word("USING") || is_word("ON") || is_word("WHEN")))
            return false;
        out = std::string(text(t));
        ++pos_;
        return true;
    }
    // The source text of the tokens inside a parenthesised group that starts here.
    bool group(std::string& inner) {
        if (!is_punct('(')) return false;
        size_t open = pos_;
        // depth starts at 0, and the opening '(' raises it to 1. For "(a,(b))" the inner text is
        // "a,(b)", with its original spacing. When the parentheses are unbalanced it returns false
        // with pos_ left at the end.
        int depth = 0;
        for (; pos_ < t_.size(); ++pos_) {
            if (t_[pos_].kind != Token::Punct) continue;
            char p = sql_[t_[pos_].begin];
            if (p == '(') ++depth;
            if (p == ')' && --depth == 0) {
                inner = std::string(sql_.substr(t_[open].end, t_[pos_].begin - t_[open].end));
                ++pos_;
                return true;
            }
        }
        return false;
    }
    // The source text up to the next top-level WHEN (or the end).
    std::string until_when() {
        size_t first = pos_;
        int depth = 0;
        for (; pos_ < t_.size(); ++pos_) {
            const Token& t = t_[pos_];
            if (t.kind == Token::Punct && sql_[t.begin] == '(') ++depth;
            if (t.kind == Token::Punct && sql_[t.begin] == ')') --depth;
            // A WHEN inside parentheses does not end the run; the cursor stops on the top-level
            // WHEN and leaves it for the caller.
            if (depth == 0 && t.kind == Token::Word && iequals(text(t), "WHEN")) break;
        }
        // It is empty when WHEN or the end comes first.
        if (first == pos_) return {};
        size_t end = t_[pos_ - 1].end;
        return std::string(sql_.substr(t_[first].begin, end - t_[first].begin));
    }
    // Splits "t.A = x, t.B = y" at top-level commas and drops the target qualifier.
    bool assignments(const std::string& sets, const std::string& alias, std::string& out) {
        std::vector<Token> tokens;
        if (!tokenize(sets, tokens)) return false;
        Parser p(sets, std::move(tokens));
        while (!p.at_end()) {
            std::string qualifier, column;
            if (!p.name(qualifier)) return false;
            if (p.punct('.')) {
                if (!iequals(qualifier, alias) || !p.name(column)) return false;
            } else {
                column = qualifier;
            }
            if (!p.punct('=')) return false;
            size_t first = p.pos_;
            int depth = 0;
            while (!p.at_end()) {
                if (p.is_punct('(')) ++depth;
                if (p.is_punct(')')) --depth;
                if (depth == 0 && p.is_punct(',')) break;
                ++p.pos_;
            }
            // An item with an empty right side, as in "A = ,", fails.
            if (first == p.pos_) return false;
            if (!out.empty()) out += ", ";
            out += column + " = " + sets.substr(p.t_[first].begin, p.t_[p.pos_ - 1].end - p.t_[first].begin);
            p.punct(',');
        }
        return !out.empty();
    }
    int markers() const {
        int n = 0;
        // A '?' inside a quoted string is a Literal token, so it is never counted.
        for (const Token& t : t_)
            if (t.kind == Token::Punct && sql_[t.begin] == '?') ++n;
        return n;
    }

private:
    std::string_view sql_;
    std::vector<Token> t_;
    size_t pos_ = 0;
};

int count_markers(std::string_view text) {
    std::vector<Token> tokens;
    // Returns -1 when tokenizing fails; since a marker count is never negative, the caller's
    // comparison then fails.
    if (!tokenize(text, tokens)) return -1;
    return Parser(text, std::move(tokens)).markers();
}

}  // namespace

bool is_merge(std::string_view sql) {
    std::string t = trim(sql);
    // The text needs more than five characters and a non-name character after MERGE, so "MERGEX"
    // and a bare "MERGE" are both false.
    return t.size() > 5 && iequals(t.substr(0, 5), "MERGE") && !ident_char(t[5]);
}

bool parse_merge(std::string_view sql, MergeParts& m, std::string& why) {
    std::vector<Token> tokens;
    if (!tokenize(sql, tokens)) {
        why = "unterminated literal or identifier";
        return false;
    }
    Parser p(sql, std::move(tokens));
    auto fail = [&](const char* expected) {
        why = std::string("expected ") + expected;
        return false;
    };
    const int total_markers = p.markers();
    std::string schema, table;
    if (!p.word("MERGE") || !p.word("INTO") || !p.name(schema)) return fail("MERGE INTO <table>");
    m.target = schema;
    if (p.punct('.')) {
        if (!p.name(table)) return fail("MERGE INTO <schema>.<table>");
        m.target += "." + table;
    }
    // An optional word that is absent leaves the cursor where it was.
    p.word("AS");
    if (!p.name(m.target_alias) || !p.word("USING")) return fail("target alias and USING");
    std::string source;
    if (!p.group(source)) return fail("USING (VALUES ...)");
    std::string trimmed = trim(source);
    if (trimmed.size() < 6 || !iequals(trimmed.substr(0, 6), "VALUES")) return fail("USING (VALUES ...)");
    // rows keeps the text after VALUES, for example " (?,?),(?,?)".
    m.rows = trimmed.substr(6);
    p.word("AS");
    if (!p.name(m.source_alias) || !p.group(m.source_columns)) return fail("source alias and column list");
    if (!p.word("ON")) return fail("ON");
    m.condition = p.until_when();
    if (m.condition.empty()) return fail("ON condition");
    bool inserts = false;
    while (p.word("WHEN")) {
        if (p.word("MATCHED")) {
            if (!p.word("THEN") || !p.word("UPDATE") || !p.word("SET"))
                return fail("WHEN MATCHED THEN UPDATE SET");
            if (!p.assignments(p.until_when(), m.target_alias, m.update_sets)) return fail("UPDATE SET list");
        } else if (p.word("NOT") && p.word("MATCHED")) {
            if (!p.word("THEN") || !p.word("INSERT") || !p.group(m.insert_columns) || !p.word("VALUES") ||
                !p.group(m.insert_values))
                return fail("WHEN NOT MATCHED THEN INSERT (...) VALUES (...)");
            // A later NOT MATCHED clause replaces the insert columns and values.
            inserts = true;
        } else {
            return fail("WHEN [NOT] MATCHED");
        }
    }
    // The statement must end right after its clauses and must include an insert, so an update-only
    // MERGE is refused.
    if (!p.at_end() || !inserts) return fail("WHEN NOT MATCHED THEN INSERT at the end");
    m.markers = count_markers(m.rows);
    if (m.markers != total_markers) return fail("parameter markers outside the VALUES rows");
    return true;
}

namespace {
// Naming the common table after the source alias with its columns makes s."A" in the condition and
// values resolve: WITH s("A","B") AS (VALUES (?,?)).
std::string source_table(const MergeParts& m) {
    return "WITH " + m.source_alias + "(" + m.source_columns + ") AS (VALUES " + m.rows + ") ";
}
}  // namespace

std::string merge_update_sql(const MergeParts& m) {
    if (m.update_sets.empty()) return {};
    // The ON condition becomes the WHERE clause that joins the target to the source rows in UPDATE
    // ... FROM.
    return source_table(m) + "UPDATE " + m.target + " AS " + m.target_alias + " SET " + m.update_sets +
           " FROM " + m.source_alias + " WHERE " + m.condition;
}

std::string merge_insert_sql(const MergeParts& m) {
    // Only source rows for which no target row meets the condition are inserted.
    return source_table(m) + "INSERT INTO " + m.target + " (" + m.insert_columns + ") SELECT " +
           m.insert_values + " FROM " + m.source_alias + " WHERE NOT EXISTS (SELECT 1 FROM " + m.target +
           " AS " + m.target_alias + " WHERE " + m.condition + ")";
}

std::string merge_repeated_match_sql(const MergeParts& m) {
    // Grouping the join by the target rowid yields a row exactly when one target row meets the
    // condition for two or more source rows; LIMIT 1 stops at the first such row.
    return source_table(m) + "SELECT 1 FROM " + m.target + " AS " + m.target_alias + " JOIN " +
           m.source_alias + " ON " + m.condition + " GROUP BY " + m.target_alias +
           ".rowid HAVING COUNT(*) > 1 LIMIT 1";
}

}  // namespace kdrv
