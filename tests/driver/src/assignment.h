// What Db2 for i does with a value stored into a column, where SQLite would keep anything:
// a string longer than the column is refused (22001, SQL0404) unless what is too much is
// blanks, which are cut; a number beyond the column's precision or range is refused
// (22003, SQL0406) and a text that is no number too (22018, SQL0420); a decimal's extra
// fraction digits are cut to the column's scale; a date, time or timestamp must be one,
// in a form Db2 reads (22007, SQL0180 for the form, SQL0181 for an impossible value),
// and is stored in one form.
//
// After each CREATE TABLE and ALTER TABLE the stand-in gives the table two triggers,
// KDRV_FIT_I_<table> after INSERT and KDRV_FIT_U_<table> after UPDATE of the columns that
// have such rules. They pass each new value through KDRV_FIT(value, rule, length, scale,
// column): a value that cannot be stored fails the statement with Db2's error (SQLite undoes
// the whole statement), and a value that must change is written again in the form Db2
// keeps. Columns whose type gives no length (VARCHAR without one, TEXT, SQLTYPE) keep
// SQLite's ways.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "registry.h"

namespace kdrv {

// Registers KDRV_FIT, and the collation KDRV_DATETIME of DATE, TIME and TIMESTAMP columns
// (decimal.h), on a connection. The collation orders dates and timestamps by their value,
// then times by theirs, then any other text bytewise.
void register_fit_function(sqlite3* db);

// For an ALTER TABLE statement: drops the table's triggers first (SQLite would refuse to
// drop or rename a column that a trigger names); they are made again afterwards.
void unfit_table_of(sqlite3* db, std::string_view statement);

// After a CREATE TABLE or ALTER TABLE statement: makes the named table's triggers from its
// columns as they are now. Any other statement is left alone.
bool fit_table_of(sqlite3* db, std::string_view statement, Diag& error);

}  // namespace kdrv
