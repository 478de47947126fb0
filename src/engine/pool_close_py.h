// close() and the end of `async with` on either engine class: the pool is
// closed only in the process that opened it. An engine inherited through
// fork() is closed in name only: its connections belong to the parent, and the
// child must neither use nor disconnect them (runtime/fork.h).
#pragma once

#include <utility>

#include "binding/class.h"
#include "core/pool.h"

namespace kestrune {

// `self` of `cls` (shared with other threads, so any thread may close it).
template <class Value>
binding::PyResult<void> close_engine_pool(PyObject* self, binding::ClassCell& cls) {
    auto me = binding::borrow_shared_anywhere<Value>(self, cls);
    if (!me) return std::move(me).error();
    if ((*me)->origin.here()) close_pool(*(*me)->core->pool);
    return {};
}

}  // namespace kestrune
