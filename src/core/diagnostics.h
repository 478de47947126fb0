// Reading the diagnostic record of an ODBC handle after a failed call.
#pragma once

#include "core/odbc_api.h"
#include "errors/engine_error.h"

namespace kestrune {

// Text of the record given when a failed call leaves none behind.
inline constexpr const char* kNoDiagnosticMessage = "el driver ODBC no dejo diagnostico para este error";

// The first diagnostic record of `handle`; never fails (a driver that left no
// record gives SQLSTATE "HY000" with kNoDiagnosticMessage). Call it right after
// the failed call, before any other call on the same handle.
DiagRecord read_diagnostics(SQLSMALLINT handle_type, SQLHANDLE handle);

// The usual chain after a failed call: read_diagnostics, then error_from_diag.
EngineError odbc_error(SQLSMALLINT handle_type, SQLHANDLE handle);

}  // namespace kestrune
