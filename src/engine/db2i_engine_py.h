// The Db2iEngine class: its value and the shared borrow its methods take.
#pragma once

#include <memory>
#include <span>

#include "binding/binding.h"
#include "bridge/call_events_py.h"
#include "config/engine_options.h"
#include "engine/engine_core.h"
#include "runtime/fork.h"

namespace kestrune {

// Defined where the class is assembled (module/db2i_engine_class.cpp).
extern binding::ClassCell db2i_engine_class;

// Made only by connect/from_env and never changed afterwards but for its
// listeners, so any number of threads may use one engine at once.
struct Db2iEngineValue {
    EngineOptions options;  // a copy taken when the engine was built
    CoreHandle core;
    // A forked child refuses the engine and leaves its pool be (binding/class.h).
    ProcessStamp origin{};
    // The one part that changes: add_call_listener and remove_call_listener.
    // Shared with the TableSync objects made from the engine, which hold it weakly.
    std::shared_ptr<CallListeners> listeners = std::make_shared<CallListeners>();

    // The core goes first (the last holder ends the pool), then the options.
    void drop_fields() noexcept { core.reset(); }
    int gc_traverse(visitproc visit, void* arg) const { return listeners->gc_traverse(visit, arg); }
    void gc_clear() noexcept { listeners->gc_clear(); }
};

// The methods the engine defines itself: connect and from_env, close, the
// async context manager, the statement methods and the pool's, in that order (no end
// marker). The features built on the engine (streams, procedures, bulk
// writing, TableSync) add theirs above it, where the class's method table is
// assembled (module/db2i_engine_class.cpp).
std::span<const PyMethodDef> db2i_engine_own_methods() noexcept;

// A shared borrow of a Db2iEngine object (TypeError naming "Db2iEngine" for
// anything else; RuntimeError "Already mutably borrowed" cannot happen, since
// nothing borrows an engine exclusively).
inline binding::PyResult<binding::Shared<Db2iEngineValue>> borrow_db2i_engine(PyObject* object) {
    return binding::borrow_shared<Db2iEngineValue>(object, db2i_engine_class);
}

}  // namespace kestrune
