// Python objects of TableSync, and the table_sync method of both engine
// classes that makes one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "binding/binding.h"
#include "tablesync/table_sync.h"

namespace kestrune {

extern binding::ClassCell table_sync_class;

// The new object, or the error of making it (a MemoryError). Lock held.
binding::PyResult<binding::Ref> new_table_sync_object(TableSync value);

// table_sync(source=None) of either engine class, a template over its face
// (engine/engine_face_py.h); `source` must be an engine of the same class.
// The TableSync keeps the engine's own runtime, when its face has one, for
// merge_sync and transfer_sync.
template <class Face, binding::ClassCell& EngineClass>
binding::PyResult<binding::Ref> engine_table_sync(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    TableSync value;
    if (args.present(0)) {
        auto source = binding::borrow_argument<typename Face::Value>(args, 0, EngineClass);
        if (!source) return std::move(source).error();
        value.source = (*source)->core;
    }
    const auto& options = (*me)->options;
    value.runtime = Face::own_runtime(**me);
    value.dest = (*me)->core;
    value.merge_chunk_size = options.merge_chunk_size;
    value.merge_max_workers = std::max<uint64_t>(options.merge_max_workers, 1);
    value.cancel_statements = Face::cancels_statements(**me);
    value.listeners = (*me)->listeners;
    return new_table_sync_object(std::move(value));
}

// The member Db2iEngine.table_sync(source=None).
PyMethodDef db2i_engine_table_sync_def() noexcept;

}  // namespace kestrune
