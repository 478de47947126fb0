// The Db2iEngine class: its value and the shared borrow its methods take.
#pragma once

#include "binding/binding.h"
#include "config/engine_options.h"
#include "engine/engine_core.h"

namespace kestrune {

extern binding::ClassCell db2i_engine_class;

// Made only by connect/from_env and never changed afterwards, so any number of
// threads may use one engine at once.
struct Db2iEngineValue {
    EngineOptions options;  // a copy taken when the engine was built
    CoreHandle core;

    // The core goes first (the last holder ends the pool), then the options.
    void drop_fields() noexcept { core.reset(); }
};

// The member Db2iEngine.table_sync(source=None). TableSync builds on the engine,
// so its own file (tablesync/table_sync_py.cpp) supplies this entry of the
// engine's method table rather than the engine reaching up to it.
PyMethodDef db2i_engine_table_sync_def() noexcept;

// A shared borrow of a Db2iEngine object (TypeError naming "Db2iEngine" for
// anything else; RuntimeError "Already mutably borrowed" cannot happen, since
// nothing borrows an engine exclusively).
inline binding::PyResult<binding::Shared<Db2iEngineValue>> borrow_db2i_engine(PyObject* object) {
    return binding::borrow_shared<Db2iEngineValue>(object, db2i_engine_class);
}

}  // namespace kestrune
