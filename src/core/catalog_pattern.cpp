/*
 * Turns the name a CALL writes into a catalog search pattern. is_delimited_identifier decides
 * whether the quotes are stripped and doubled quotes undone, then literal_catalog_pattern escapes
 * the wildcards and the escape itself.
 */
#include "core/catalog_pattern.h"

namespace kestrune {

bool is_delimited_identifier(std::string_view name) noexcept {
    // Three characters is the least: two quotes around one character, so "" alone is not
    // delimited.
    if (name.size() < 3 || name.front() != '"' || name.back() != '"') return false;
    const std::string_view inner = name.substr(1, name.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\0') return false;
        if (inner[i] != '"') continue;
        if (i + 1 >= inner.size() || inner[i + 1] != '"') return false;
        ++i;
    }
    return true;
}

std::string literal_catalog_pattern(std::string_view name, std::string_view escape) {
    std::string literal;
    if (is_delimited_identifier(name)) {
        const std::string_view inner = name.substr(1, name.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            literal.push_back(inner[i]);
            if (inner[i] == '"') ++i;  // the second quote of a doubled pair
        }
    } else {
        literal.assign(name);
    }
    if (escape.empty()) return literal;
    std::string pattern;
    pattern.reserve(literal.size() + literal.size() / 4);
    for (std::size_t i = 0; i < literal.size();) {
        if (literal.compare(i, escape.size(), escape) == 0) {
            pattern.append(escape).append(escape);
            i += escape.size();
            continue;
        }
        if (literal[i] == '_' || literal[i] == '%') pattern.append(escape);
        pattern.push_back(literal[i]);
        ++i;
    }
    return pattern;
}

}  // namespace kestrune
