#include "tablesync/sql_names.h"

namespace kestrune {

namespace {

constexpr std::size_t kMaxOrdinaryLength = 128;

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_national_sign(char c) noexcept { return c == '_' || c == '$' || c == '#' || c == '@'; }

bool is_ordinary_identifier(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxOrdinaryLength) return false;
    if (!is_ascii_letter(name.front()) && !is_national_sign(name.front())) return false;
    for (char c : name) {
        if (!is_ascii_letter(c) && !is_national_sign(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// "..." with at least one character inside and every inner quote doubled, so
// the identifier ends exactly at its last character. No NUL: a driver that
// reads the statement as a C string would end it there.
bool is_delimited_identifier(std::string_view name) noexcept {
    if (name.size() < 3 || name.front() != '"' || name.back() != '"') return false;
    std::string_view inner = name.substr(1, name.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\0') return false;
        if (inner[i] != '"') continue;
        if (i + 1 >= inner.size() || inner[i + 1] != '"') return false;
        ++i;
    }
    return true;
}

}  // namespace

std::string escape_identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out;
}

std::string quote_identifier(std::string_view name) { return '"' + escape_identifier(name) + '"'; }

std::string quote_table(std::string_view schema, std::string_view table) {
    return quote_identifier(schema) + "." + quote_identifier(table);
}

bool is_plain_sql_name(std::string_view name) {
    return is_ordinary_identifier(name) || is_delimited_identifier(name);
}

Result<std::string> default_transfer_select(std::string_view schema, std::string_view table) {
    for (std::string_view name : {schema, table}) {
        if (!is_plain_sql_name(name)) {
            return EngineError::parameter(
                "transfer(): el nombre de origen " + std::string(name) +
                " no es un identificador SQL valido -- use select_sql para consultas con otros nombres");
        }
    }
    return "SELECT * FROM " + std::string(schema) + "." + std::string(table);
}

}  // namespace kestrune
