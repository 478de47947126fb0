/*
 * Turns Db2's OFFSET and FETCH FIRST|NEXT clauses into one SQLite LIMIT by matching lexer tokens
 * and splicing the replacement into a copy of the statement. Comments are dropped only for the
 * matching; the text between matches is copied unchanged.
 */
#include "row_limits.h"

#include <optional>
#include <vector>

#include "lexer.h"

namespace kdrv {

std::string row_limits_as_limit(std::string_view sql) {
    std::vector<Token> toks;
    size_t pos = 0;
    while (auto t = next_token(sql, pos))
        if (t->kind != Token::Comment) toks.push_back(*t);
    auto word = [&](size_t k) { return k < toks.size() ? word_of(sql, toks[k]) : std::string(); };
    // a row count: a number or a marker
    auto count = [&](size_t k) -> std::optional<std::string> {
        if (k >= toks.size()) return std::nullopt;
        const Token& t = toks[k];
        if (t.kind == Token::Number || (t.kind == Token::Punct && sql[t.begin] == '?'))
            return std::string(t.text(sql));
        return std::nullopt;
    };
    auto rows_word = [&](size_t k) { return word(k) == "ROW" || word(k) == "ROWS"; };
    std::string out;
    size_t copied = 0;
    for (size_t k = 0; k < toks.size(); ++k) {
        std::optional<std::string> offset, limit;
        size_t end = k;  // first token after the clauses
        // FETCH is looked for right after a matched OFFSET, or at k itself when no OFFSET matched.
        if (word(k) == "OFFSET" && count(k + 1) && rows_word(k + 2)) {
            offset = count(k + 1);
            end = k + 3;
        }
        if (word(end) == "FETCH" && (word(end + 1) == "FIRST" || word(end + 1) == "NEXT")) {
            size_t n = end + 2;
            auto given = count(n);
            if (given) ++n;
            if (rows_word(n) && word(n + 1) == "ONLY") {
                // FETCH FIRST ROW ONLY, with no count, means one row.
                limit = given ? *given : "1";
                end = n + 2;
            }
        }
        if (end == k) continue;
        out.append(sql.substr(copied, toks[k].begin - copied));
        // Without an offset only the FETCH branch can have moved end, so limit is set here; OFFSET
        // 5 ROWS FETCH NEXT ? ROWS ONLY gives LIMIT 5, ?.
        out += "LIMIT " + (offset ? *offset + ", " + (limit ? *limit : "-1") : *limit);
        copied = toks[end - 1].end;
        k = end - 1;
    }
    out.append(sql.substr(copied));
    return out;
}

}  // namespace kdrv
