// Db2 for i's sequences: CREATE SEQUENCE [LIB.]S [AS type] [START WITH n] [INCREMENT BY n]
// [MINVALUE n | NO MINVALUE] [MAXVALUE n | NO MAXVALUE] [CYCLE | NO CYCLE] [CACHE n |
// NO CACHE] [ORDER | NO ORDER], DROP SEQUENCE [LIB.]S [RESTRICT], and NEXT VALUE FOR
// [LIB.]S in any expression. A sequence is a row of its library's KDRV_SEQUENCES (the
// catalog's SYSSEQUENCES reads them); NEXT VALUE FOR becomes KDRV_NEXTVAL('LIB', 'S'),
// which moves the sequence on in the statement's unit of work and fails with 23522 past
// its bound without CYCLE, as Db2 does.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "database.h"

namespace kdrv {

// CREATE or DROP SEQUENCE: `handled` tells whether the statement was one; false with
// `error` when it fails (a sequence that exists already, 42710; a missing one, 42704).
bool sequence_statement(sqlite3* db, std::string_view sql, bool& handled, Diag& error);

// NEXT VALUE FOR [LIB.]S as KDRV_NEXTVAL('LIB', 'S') (LIB "main" for an unqualified name).
std::string next_value_as_function(std::string_view sql);

// Registers KDRV_NEXTVAL on a connection.
void register_sequence_function(sqlite3* db);

}  // namespace kdrv
