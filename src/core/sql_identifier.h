// Names written into SQL as delimited identifiers: every name a statement is
// built around (the tables and columns that ingest and table synchronisation
// write, the column a partitioned read splits on) goes between double quotes
// exactly as given, so "sales" and "SALES" stay two names and no name can add
// SQL.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// The text with every double quote doubled; nothing else changes.
std::string escape_identifier(std::string_view name);

// "name" with inner double quotes doubled; case kept.
std::string quote_identifier(std::string_view name);

// "schema"."table".
std::string quote_table(std::string_view schema, std::string_view table);

// True for an ordinary SQL identifier (an ASCII letter, "_", "$", "#" or "@"
// first, then letters, digits and those signs, at most 128 characters) and
// for a delimited one (between double quotes, at least one character inside,
// inner quotes doubled, no NUL). Such a name can be written into a statement
// as it stands (a CALL's procedure, a transfer's source) and adds no SQL.
bool is_sql_identifier(std::string_view name) noexcept;

}  // namespace kestrune
