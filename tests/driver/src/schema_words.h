// Db2's words for schemas in SQLite's: the CURRENT SCHEMA special register (also
// CURRENT_SCHEMA) becomes a call of the connection's KDRV_CURRENT_SCHEMA(), and the
// library of a table that REFERENCES names goes (SQLite keeps a foreign key inside the
// file of its table, so a key refers to a table of its own library). Text inside
// literals, delimited names and comments is never touched.
#pragma once

#include <string>
#include <string_view>

namespace kdrv {

std::string schema_words_as_sqlite(std::string_view sql);

}  // namespace kdrv
