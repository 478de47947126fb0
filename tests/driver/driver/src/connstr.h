// ODBC connection-string syntax: KEY=value pairs separated by ';', where a value may be
// enclosed in braces and a '}' inside braces is written twice.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kdrv {

// Keys upper-cased; the first occurrence of a key wins, as the driver manager does.
// False when a braced value is not closed.
bool parse_connection_string(std::string_view s, std::map<std::string, std::string>& out);

}  // namespace kdrv
