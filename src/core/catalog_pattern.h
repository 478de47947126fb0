// Procedure and schema names as catalog search patterns: the name a CALL
// writes, turned into the pattern that matches only that object.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// True for a name between double quotes with at least one character inside,
// no NUL, and every inner quote doubled.
bool is_delimited_identifier(std::string_view name) noexcept;

// The search pattern that matches exactly the object a CALL names: a delimited
// name without its quotes (a doubled quote inside becoming one), an ordinary
// name as written (no case folding), then "_", "%" and the escape itself each
// preceded by the escape. With an empty escape the name goes unescaped.
std::string literal_catalog_pattern(std::string_view name, std::string_view escape);

}  // namespace kestrune
