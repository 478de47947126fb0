// The process-wide ODBC environment: made by its first user in each process,
// never released.
#pragma once

#include "core/odbc_api.h"
#include "errors/result.h"

namespace kestrune {

// The environment handle (ODBC version 3). The first call in the process makes
// it; callers arriving meanwhile wait. A failure is kept as text and every call,
// the first included, then fails with EngineError::Connect carrying a copy of it;
// nothing is retried for the life of the process.
Result<SQLHENV> init_odbc_environment();

}  // namespace kestrune
