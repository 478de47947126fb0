// Db2 for i's identity columns and data-change table references in SQLite's words.
//
// - A column "TYPE GENERATED ALWAYS|BY DEFAULT AS IDENTITY [(options)]" of a CREATE or
//   ALTER TABLE becomes "INTEGER /*KDRV_IDENTITY ALWAYS|BY DEFAULT TYPE=<type> <options>*/":
//   as the table's one-column primary key, SQLite's row id then numbers its rows as an
//   identity column starting at 1 by 1 does, and the comment, which SQLite keeps in the
//   table's CREATE text, tells the catalog what the column was declared as
//   (identity_of).
// - "SELECT cols FROM FINAL TABLE (INSERT ...) [ORDER BY INPUT SEQUENCE]" becomes
//   "INSERT ... RETURNING cols": the inserted rows as they were stored, in the order of
//   the VALUES.
// - "CREATE [UNIQUE] INDEX [S.]I ON S.T (...)" becomes "CREATE INDEX S.I ON T (...)", the
//   form SQLite takes for an index of a library's table.
// - "CREATE VIEW L.V AS ... L.T ..." names L's tables bare in its query: SQLite refuses a
//   view of an attached library that names its own library.
// - RETURNING, which SQLite has and Db2 for i has not, fails as a syntax error.
// - A SELECT's closing "FOR UPDATE [OF ...]" or "FOR READ ONLY" is dropped: SQLite has
//   neither.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kdrv {

std::string db2_forms_as_sqlite(std::string_view sql);

// What the comment of an identity column says (its CREATE text's column definition).
struct IdentityInfo {
    std::string generation;  // "ALWAYS" or "BY DEFAULT"
    std::string type;        // the declared type, as the CREATE text wrote it
    long long start = 1, increment = 1;
    std::optional<long long> minimum, maximum, cache;
    bool cycle = false;
};

// The identity comment of `column` in a table's CREATE text, if the column has one.
std::optional<IdentityInfo> identity_of(std::string_view create, std::string_view column);

}  // namespace kdrv
