// The value of a TableSync: the destination engine's core, optionally a
// source engine's, the merge settings and, when a blocking engine made it,
// a handle to that engine's runtime.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/engine_core.h"
#include "runtime/fork.h"

namespace kestrune {

class CallListeners;

struct TableSync {
    RuntimeHandle runtime;  // null when made by Db2iEngine.table_sync
    CoreHandle dest;
    CoreHandle source;  // null when no source engine was given
    uint64_t merge_chunk_size = 0;
    uint64_t merge_max_workers = 1;  // at least 1
    // Made by a Db2iEngine built with cancel_statements: a cancelled task
    // that awaits merge or transfer ends their statements.
    bool cancel_statements = false;
    // The listeners of the destination engine, while it lives
    // (bridge/call_events_py.h).
    std::weak_ptr<const CallListeners> listeners;
    // A forked child refuses it and leaves the cores and runtime be
    // (binding/class.h).
    ProcessStamp origin{};

    // Holding the cores keeps both pools alive; they go first, then the
    // runtime, whose shutdown waits for its threads (the object's release
    // runs drop_unlocked with the interpreter lock released).
    void drop_fields() noexcept {
        dest.reset();
        source.reset();
    }
    void drop_unlocked() noexcept { runtime.reset(); }
};

}  // namespace kestrune
