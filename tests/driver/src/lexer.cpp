/*
 * Splits SQL text into one token at a time, giving each token's kind and its begin and end offsets
 * into the text rather than a copy. next_token skips blanks, picks the kind from the first one or
 * two characters, and advances the caller's position past the token. word_of and delimited_name
 * then read a Word or a "..." Quoted token back out of the same text.
 */
#include "lexer.h"

#include "text.h"

namespace kdrv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// '#', '@' and every byte of 0x80 or above count as name starts, so a UTF-8 encoded name stays one
// Word.
bool is_ident_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c == '#' || c == '@' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

std::optional<Token> next_token(std::string_view s, size_t& pos) {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    if (pos >= s.size()) return std::nullopt;
    size_t b = pos;
    char c = s[pos];
    // A "--" comment stops before the newline, which the next call skips as a blank.
    if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '-') {
        while (pos < s.size() && s[pos] != '\n') ++pos;
        return Token{Token::Comment, b, pos};
    }
    if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '*') {
        auto end = s.find("*/", pos + 2);
        pos = end == std::string_view::npos ? s.size() : end + 2;
        return Token{Token::Comment, b, pos};
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
        // a doubled closing quote stands for itself; an unclosed one runs to the end
        char close = c == '[' ? ']' : c;
        for (++pos; pos < s.size(); ++pos) {
            if (s[pos] != close) continue;
            // Only quotes double; brackets do not, so "[a]]" ends at the first ']'. For 'it''s'
            // the pair at 3 and 4 is stepped over and the token ends after the final quote.
            if (close != ']' && pos + 1 < s.size() && s[pos + 1] == close) {
                ++pos;
                continue;
            }
            ++pos;
            break;
        }
        return Token{Token::Quoted, b, pos};
    }
    // A ':' or '?' followed by a name character, as in ?12 or :ID, is read as a parameter; a lone
    // '?' becomes a Punct.
    if (is_ident_start(c) || ((c == ':' || c == '?') && pos + 1 < s.size() && is_ident_char(s[pos + 1]))) {
        for (++pos; pos < s.size() && is_ident_char(s[pos]);) ++pos;
        bool parameter = c == ':' || c == '?' || c == '@' || c == '$';
        return Token{parameter ? Token::Parameter : Token::Word, b, pos};
    }
    if (is_digit(c) || (c == '.' && pos + 1 < s.size() && is_digit(s[pos + 1]))) {
        if (c == '0' && pos + 1 < s.size() && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) {
            // The hex run takes every name character, so "0xFFg" is a single Number.
            for (pos += 2; pos < s.size() && is_ident_char(s[pos]);) ++pos;  // hexadecimal integer
            return Token{Token::Number, b, pos};
        }
        while (pos < s.size() && is_digit(s[pos])) ++pos;
        if (pos < s.size() && s[pos] == '.')
            for (++pos; pos < s.size() && is_digit(s[pos]);) ++pos;
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            size_t e = pos + 1;
            if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
            // The exponent is taken only when a digit follows: "1.5e+3" is one Number, while "2e"
            // gives Number "2" and leaves "e" for the next call.
            if (e < s.size() && is_digit(s[e])) {
                pos = e;
                while (pos < s.size() && is_digit(s[pos])) ++pos;
            }
        }
        return Token{Token::Number, b, pos};
    }
    ++pos;
    return Token{Token::Punct, b, pos};
}

std::string word_of(std::string_view sql, const Token& t) {
    return t.kind == Token::Word ? upper_ascii(t.text(sql)) : std::string();
}

std::optional<std::string> delimited_name(std::string_view sql, const Token& t) {
    if (t.kind != Token::Quoted || sql[t.begin] != '"' || t.end - t.begin < 2) return std::nullopt;
    std::string out;
    // The loop stops before the closing quote, and a quote inside is kept once while its twin is
    // skipped: "a""b" yields a"b.
    for (size_t i = t.begin + 1; i + 1 < t.end; ++i) {
        out.push_back(sql[i]);
        if (sql[i] == '"') ++i;
    }
    return out;
}

}  // namespace kdrv
