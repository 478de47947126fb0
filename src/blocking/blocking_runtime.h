// The runtime each blocking engine owns. A blocking call drives an operation
// body on it from the calling thread with run_blocking (runtime/block_on.h).
#pragma once

#include "engine/engine_core.h"
#include "errors/result.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

namespace kestrune {

// A multi-thread runtime with exactly one worker (timers included) and up to
// 512 blocking threads that end after 10 idle seconds. A failure to start its
// threads is Configuration "no se pudo construir el runtime async: <reason>".
Result<RuntimeHandle> build_blocking_runtime();

}  // namespace kestrune
