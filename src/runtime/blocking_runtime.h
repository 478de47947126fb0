// The runtime a caller drives from its own thread: each blocking engine owns
// one, and so does each database of the ADBC driver. A call drives an
// operation body on it with run_blocking (runtime/block_on.h).
#pragma once

#include "errors/result.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/runtime_handle.h"

namespace kestrune {

// A multi-thread runtime with exactly one worker (timers included) and up to
// 512 blocking threads that end after 10 idle seconds. A failure to start its
// threads is Configuration "no se pudo construir el runtime async: <reason>".
Result<RuntimeHandle> build_blocking_runtime();

}  // namespace kestrune
