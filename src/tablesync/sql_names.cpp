#include "tablesync/sql_names.h"

#include "core/catalog_pattern.h"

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

}  // namespace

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
