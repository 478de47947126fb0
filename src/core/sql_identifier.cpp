#include "core/sql_identifier.h"

namespace kestrune {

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

}  // namespace kestrune
