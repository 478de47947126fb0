// The Db2 for i catalog objects the system reads, emulated per connection: in-memory
// databases attached as QSYS2 (SYSCST, SYSKEYCST) and SYSIBM (SQLSPECIALCOLUMNS), refilled
// from the libraries on disk whenever a statement names either schema.
//
// - SYSSCHEMAS, SYSTABLES, SYSVIEWS, SYSCOLUMNS (types, nullability, defaults, identity,
//   comments), SYSREFCST (foreign keys, whose columns are in SYSKEYCST), SYSINDEXES and
//   SYSKEYS (the indexes of CREATE INDEX), SYSSEQUENCES (the sequences of sequences.h).
// - SYSCST: one row per PRIMARY KEY and UNIQUE constraint (CONSTRAINT_SCHEMA,
//   CONSTRAINT_NAME, CONSTRAINT_TYPE, TABLE_SCHEMA, TABLE_NAME); SYSKEYCST: their columns
//   (..., COLUMN_NAME, COLUMN_POSITION, ORDINAL_POSITION).
// - SQLSPECIALCOLUMNS: the best row identifier of each table (TABLE_SCHEM, TABLE_NAME,
//   COLUMN_NAME, ...): the primary key's columns, else the columns of every unique
//   constraint and unique index, index after index (a column may repeat).
// - SYSIBM.SYSDUMMY1: one row, IBMREQD = 'Y'.
// Table and column names are upper-cased as Db2 folds them (unless fold_names is off);
// comparisons on them are case-sensitive, as in Db2.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "database.h"

namespace kdrv {

// COMMENT ON TABLE [LIB.]T IS '...' and COMMENT ON COLUMN [LIB.]T.C IS '...': the text is
// kept in the library (KDRV_COMMENTS) for SYSTABLES and SYSCOLUMNS.LONG_COMMENT; an empty
// text removes it. `handled` tells whether the statement was one of them.
bool comment_on(sqlite3* db, std::string_view sql, bool fold, bool& handled, Diag& error);

// True when the statement names QSYS2.<object> or SYSIBM.<object>.
bool names_catalog(std::string_view sql);

}  // namespace kdrv
