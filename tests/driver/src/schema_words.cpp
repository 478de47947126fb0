/*
 * Rewrites Db2's schema words for SQLite by matching lexer tokens, with comments dropped, and
 * splicing replacements into a copy of the statement. replace copies the text since the previous
 * replacement, so its calls must come in token order.
 */
#include "schema_words.h"

#include <optional>
#include <vector>

#include "lexer.h"

namespace kdrv {

std::string schema_words_as_sqlite(std::string_view sql) {
    std::vector<Token> tokens;
    size_t pos = 0;
    while (auto t = next_token(sql, pos))
        if (t->kind != Token::Comment) tokens.push_back(*t);
    auto word = [&](size_t i) { return i < tokens.size() ? word_of(sql, tokens[i]) : std::string(); };
    auto punct = [&](size_t i, char c) {
        return i < tokens.size() && tokens[i].kind == Token::Punct && sql[tokens[i].begin] == c;
    };
    auto is_name = [&](size_t i) {
        return i < tokens.size() && (tokens[i].kind == Token::Word || tokens[i].kind == Token::Quoted);
    };
    std::string out;
    size_t copied = 0;
    auto replace = [&](size_t begin, size_t end, std::string_view with) {
        out.append(sql.substr(copied, begin - copied));
        out.append(with);
        copied = end;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (word(i) == "CURRENT_SCHEMA") {
            replace(tokens[i].begin, tokens[i].end, "KDRV_CURRENT_SCHEMA()");
        } else if (word(i) == "CURRENT" && word(i + 1) == "SCHEMA") {
            replace(tokens[i].begin, tokens[i + 1].end, "KDRV_CURRENT_SCHEMA()");
            // SCHEMA was replaced together with CURRENT, so it is skipped.
            ++i;
        } else if (word(i) == "REFERENCES" && is_name(i + 1) && punct(i + 2, '.') && is_name(i + 3)) {
            // Cuts from the library name up to the table name, dot and any spacing included:
            // REFERENCES MYLIB.ORDERS (ID) becomes REFERENCES ORDERS (ID).
            replace(tokens[i + 1].begin, tokens[i + 3].begin, "");
            i += 3;
        }
    }
    out.append(sql.substr(copied));
    return out;
}

}  // namespace kdrv
