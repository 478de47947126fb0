/*
 * Writes names as delimited SQL identifiers by doubling each inner double quote. Also decides
 * whether a name may stand in a statement as written: either is_delimited_identifier accepts it,
 * or it passes the character-by-character test for an ordinary identifier.
 */
#include "core/sql_identifier.h"

#include "core/catalog_pattern.h"

namespace kestrune {

std::string escape_identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    for (char c : name) {
        out += c;
        // Each quote is written twice, so a"b becomes a""b and the name cannot end the surrounding
        // quotes early.
        if (c == '"') out += '"';
    }
    return out;
}

std::string quote_identifier(std::string_view name) { return '"' + escape_identifier(name) + '"'; }

std::string quote_table(std::string_view schema, std::string_view table) {
    return quote_identifier(schema) + "." + quote_identifier(table);
}

namespace {

constexpr std::size_t kMaxOrdinaryLength = 128;

bool is_ordinary_start(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c == '#' || c == '@';
}

bool is_ordinary_char(char c) noexcept { return is_ordinary_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool is_sql_identifier(std::string_view name) noexcept {
    if (is_delimited_identifier(name)) return true;
    // The first character may not be a digit: 1abc fails here, while abc1 passes the loop below.
    if (name.empty() || name.size() > kMaxOrdinaryLength || !is_ordinary_start(name.front())) return false;
    for (char c : name) {
        if (!is_ordinary_char(c)) return false;
    }
    return true;
}

}  // namespace kestrune
