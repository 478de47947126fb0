// Ending ODBC handles when the driver refuses the first time. A failed
// SQLDisconnect or SQLFreeHandle is tried once more at once (a driver that
// failed on a passing fault ends the handle then); what still cannot be ended
// is left as it is and written once to the log facility with its SQLSTATE. A
// connection that stays connected is never freed: the driver manager refuses
// to free a connected handle. A statement that cannot be freed is released
// with its connection: the pool disconnects that connection when it comes
// back instead of keeping it idle (SQLDisconnect frees its statements).
#pragma once

#include "core/odbc_api.h"

namespace kestrune {

// SQLFreeHandle of a statement, tried twice; true once the statement is gone.
bool free_statement_handle(SQLHSTMT statement) noexcept;

// SQLDisconnect, then SQLFreeHandle, each tried twice. When the disconnect
// fails both times the handle stays allocated and connected.
void close_connection_handle(SQLHDBC connection) noexcept;

// SQLFreeHandle of a connection handle that never connected, tried twice.
void free_unconnected_handle(SQLHDBC connection) noexcept;

// The connections that hold a statement whose free failed twice. A closed
// connection is forgotten here by close_connection_handle.
void note_statement_left_open(SQLHDBC connection) noexcept;
bool holds_statement_left_open(SQLHDBC connection) noexcept;

}  // namespace kestrune
