#include "binding/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "binding/python_section.h"
#include "binding/ref.h"
#include "runtime/fork.h"

namespace kestrune::binding {

namespace {

// How many entries (or AcquireGil scopes) of this thread currently hold the
// lock; 0 outside the system and inside a ReleaseGil scope.
thread_local int t_gil_depth = 0;

// References dropped by threads without the lock. The mutex is held only to
// append one reference or to take the whole list; the releases run after it
// is let go, so a release that runs Python code cannot deadlock on it. Never
// destroyed: used until process exit. A forked child has its own (a thread of
// the parent may have held the mutex at the fork); the parent's queued
// references stay unreleased there.
struct Deferred {
    std::mutex mutex;
    std::vector<PyObject*> list;
};
PerProcess<Deferred> g_deferred;

std::mutex& deferred_mutex() { return g_deferred.get().mutex; }
std::vector<PyObject*>& deferred_list() { return g_deferred.get().list; }
// Lets an entry skip the mutex when nothing is queued.
std::atomic<bool> g_deferred_pending{false};

}  // namespace

bool this_thread_holds_gil() noexcept { return t_gil_depth > 0; }

void release_ref(PyObject* object) noexcept {
    if (!object) return;
    if (t_gil_depth > 0) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard lock(deferred_mutex());
    try {
        deferred_list().push_back(object);
    } catch (...) {
        // Out of memory while queueing: leaking one reference beats touching
        // the object without the lock.
        return;
    }
    g_deferred_pending.store(true, std::memory_order_release);
}

void apply_deferred_releases() noexcept {
    if (!g_deferred_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> taken;
    {
        std::lock_guard lock(deferred_mutex());
        taken.swap(deferred_list());
        g_deferred_pending.store(false, std::memory_order_relaxed);
    }
    for (PyObject* object : taken) Py_DECREF(object);
}

HeldGil::HeldGil() noexcept {
    ++t_gil_depth;
    apply_deferred_releases();
}
HeldGil::~HeldGil() { --t_gil_depth; }

ReleaseGil::ReleaseGil() noexcept : saved_depth_(t_gil_depth) {
    t_gil_depth = 0;
    state_ = PyEval_SaveThread();
    paused_sections_ = detail::pause_python_sections();
}
ReleaseGil::~ReleaseGil() {
    detail::take_lock_back(state_, paused_sections_);
    t_gil_depth = saved_depth_;
}

AcquireGil::AcquireGil() noexcept : state_(PyGILState_Ensure()) {
    ++t_gil_depth;
    apply_deferred_releases();
}
AcquireGil::~AcquireGil() {
    --t_gil_depth;
    PyGILState_Release(state_);
}

}  // namespace kestrune::binding
