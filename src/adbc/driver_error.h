// Failures as ADBC reports them: a status code, and the caller's AdbcError
// filled with the message (passwords masked), the SQLSTATE and the driver's
// native code, freed by its own release callback.
#pragma once

#include <adbc.h>

#include <cstdint>
#include <string_view>

#include "errors/engine_error.h"

namespace kestrune::adbc {

// The status an engine error is reported with: a query error's by its
// SQLSTATE (a connection's failure by its cause's SQLSTATE, kept in the
// value), the other kinds by kind.
AdbcStatusCode status_of(const EngineError& error) noexcept;

// The SQLSTATE an error is reported with: a query error's own, a connection
// failure's cause's (28000 for a refused login), else none.
std::string_view sqlstate_of(const EngineError& error) noexcept;

// Fills `out` (when not null; an error it held before is released first)
// and returns `code`. `message` is masked here.
AdbcStatusCode report(AdbcError* out, AdbcStatusCode code, std::string_view message,
                      std::string_view sqlstate = {}, int32_t vendor_code = 0);

// The engine error with its status, its text form, its SQLSTATE and native code.
AdbcStatusCode report(AdbcError* out, const EngineError& error);

// A call made where ADBC wants another first (a statement without a query,
// a connection not initialised): INVALID_STATE with `message`.
AdbcStatusCode report_state(AdbcError* out, std::string_view message);

}  // namespace kestrune::adbc
