// The tokens of a statement without its comments, for the rewrites that read a statement
// by position: the word at a place, a punctuation character there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"

namespace kdrv {

struct TokenList {
    std::string_view sql;
    std::vector<Token> list;

    explicit TokenList(std::string_view text) : sql(text) {
        size_t pos = 0;
        while (auto t = next_token(sql, pos))
            if (t->kind != Token::Comment) list.push_back(*t);
    }
    std::string word(size_t i) const { return i < list.size() ? word_of(sql, list[i]) : std::string(); }
    bool punct(size_t i, char c) const {
        return i < list.size() && list[i].kind == Token::Punct && sql[list[i].begin] == c;
    }
};

}  // namespace kdrv
