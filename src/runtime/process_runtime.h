// The process-wide runtime on which every asynchronous operation of a
// Db2iEngine runs.
#pragma once

#include "runtime/runtime.h"

namespace kestrune {

// Built by the first call in the process (one worker per logical processor,
// timers, at most 512 blocking threads) and never shut down: its threads end
// with the process. Concurrent first calls build it once. A forked child
// builds its own at its first call (runtime/fork.h).
Runtime& bridge_runtime();

// True when the calling thread is one of the bridge runtime's workers or
// blocking threads (and the runtime exists).
bool on_bridge_runtime_thread() noexcept;

}  // namespace kestrune
