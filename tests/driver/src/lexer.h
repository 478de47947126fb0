// Enough of a lexer for the stand-in's rewriting of SQL text: it tells names, parameters,
// quoted text, comments, numbers and single punctuation characters apart, so that a
// rewrite never touches what is inside a literal, a delimited name or a comment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kdrv {

struct Token {
    // Word: a name or keyword; Parameter: :NAME, ?NNN, @NAME or $NAME; Quoted: '...',
    // "...", `...` or [...]; Punct: one character of anything else.
    enum Kind { Word, Parameter, Quoted, Comment, Number, Punct } kind;
    size_t begin, end;
    std::string_view text(std::string_view sql) const { return sql.substr(begin, end - begin); }
};

// The token that starts at `pos` or after the blanks there, and `pos` moved past it;
// nullopt at the end of the text.
std::optional<Token> next_token(std::string_view sql, size_t& pos);

// The text of a Word token in upper case (empty for any other token).
std::string word_of(std::string_view sql, const Token& t);

// The name a "..." Quoted token stands for: the text inside the quotes, a doubled quote
// read as one; nullopt for any other token.
std::optional<std::string> delimited_name(std::string_view sql, const Token& t);

bool is_ident_start(char c);
bool is_ident_char(char c);

}  // namespace kdrv
