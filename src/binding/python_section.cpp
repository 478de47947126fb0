#include "binding/python_section.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "binding/ref.h"
#include "runtime/fork.h"
#include "runtime/process_exit.h"

namespace kestrune::binding {

namespace {

// How long the exit waits for driver calls that are already running.
constexpr std::chrono::milliseconds kDriverCallsWait{5000};

struct Sections {
    std::mutex mutex;
    std::condition_variable done;
    // Sections and entries inside Python, and threads taking the lock back.
    std::size_t running = 0;
    bool closing = false;
    // The thread that closed the sections: the interpreter's shutdown goes
    // on on it, with the lock taken and let go as it needs.
    std::thread::id closer;
};

// Never destroyed: runtime threads still look at it while exit handlers run.
// A forked child counts its own: the parent's threads that were in a section,
// or waiting to enter one, at the fork are not there to leave it.
PerProcess<Sections> g_sections;

Sections& sections() { return g_sections.get(); }

// The sections the calling thread is inside (nested ones included).
thread_local std::size_t t_sections = 0;

PyObject* close_python_sections(PyObject*, PyObject*) noexcept {
    Sections& s = sections();
    {
        std::lock_guard lock(s.mutex);
        s.closing = true;
        s.closer = std::this_thread::get_id();
    }
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(s.mutex);
        s.done.wait(lock, [&s] { return s.running == 0; });
    }
    // After the sections: a thread inside one may still need a driver call
    // to finish it.
    (void)begin_process_exit(kDriverCallsWait);
    Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef g_close_sections_def = {
    "close_python_sections", reinterpret_cast<PyCFunction>(&close_python_sections), METH_NOARGS, nullptr};
bool g_sections_guarded = false;

// The interpreter the module was imported into (guard_python_sections): the
// system's threads make their thread states for it.
std::atomic<PyInterpreterState*> g_interpreter{nullptr};

// A system thread keeps the Python thread state of its first section for the
// next ones: making and freeing one per section costs an allocation of the
// interpreter's frame stack and a longer hold of the lock on the way out,
// while the event loop's thread may already wait for it. The state goes when
// the thread ends, unless the interpreter is shutting down by then (it frees
// every thread state itself).
struct KeptThreadState {
    PyThreadState* state = nullptr;  // set while this thread is outside a section
    // Set when PyGILState_Ensure made the state (no interpreter recorded, as
    // in an embedding that never imported the module): its release frees it.
    std::optional<PyGILState_STATE> outer;

    ~KeptThreadState() {
        if (!state) return;
        Sections& s = sections();
        {
            std::lock_guard lock(s.mutex);
            if (s.closing) return;
            ++s.running;
        }
        PyEval_RestoreThread(state);
        if (outer) {
            PyGILState_Release(*outer);  // the last hold: frees the state and lets the lock go
        } else {
            PyThreadState_Clear(state);
            (void)PyEval_SaveThread();
            PyThreadState_Delete(state);
        }
        std::lock_guard lock(s.mutex);
        if (--s.running == 0) s.done.notify_all();
    }
};

thread_local KeptThreadState t_kept;

// Makes this system thread's kept state and takes the lock with it; false,
// without the lock, when the shutdown began first. PyGILState_Ensure would
// make the state too, but it ends the process when the state cannot be
// allocated: here the thread waits for memory instead, a millisecond at a
// time, as whatever it was to deliver is awaited.
bool enter_new_thread_state(Sections& s) noexcept {
    PyInterpreterState* interpreter = g_interpreter.load(std::memory_order_acquire);
    if (!interpreter) {
        t_kept.outer = PyGILState_Ensure();
        return true;
    }
    for (;;) {
        if (PyThreadState* made = PyThreadState_New(interpreter)) {
            PyEval_RestoreThread(made);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(s.mutex);
        if (s.closing) return false;
    }
}

}  // namespace

PythonSection::PythonSection() noexcept {
    Sections& s = sections();
    {
        std::lock_guard lock(s.mutex);
        if (s.closing) return;
        ++s.running;
    }
    if (t_kept.state) {
        PyEval_RestoreThread(std::exchange(t_kept.state, nullptr));
        kept_ = true;
    } else if (is_system_thread() && !this_thread_holds_gil()) {
        if (!enter_new_thread_state(s)) {
            std::lock_guard lock(s.mutex);
            if (--s.running == 0) s.done.notify_all();
            return;
        }
        kept_ = true;
    } else {
        state_ = PyGILState_Ensure();
    }
    entered_ = true;
    ++t_sections;
    // The same steps as AcquireGil: the lock, then the deferred releases.
    held_.emplace();
}

PythonSection::~PythonSection() {
    if (!entered_) return;
    held_.reset();
    --t_sections;
    if (kept_)
        t_kept.state = PyEval_SaveThread();
    else
        PyGILState_Release(state_);
    Sections& s = sections();
    std::lock_guard lock(s.mutex);
    if (--s.running == 0) s.done.notify_all();
}

EntrySection::EntrySection() noexcept {
    Sections& s = sections();
    {
        std::lock_guard lock(s.mutex);
        if (!s.closing) {
            ++s.running;
            ++t_sections;
            counted_ = true;
            generation_ = process_generation();
            return;
        }
        if (s.closer == std::this_thread::get_id()) return;
    }
    // Another thread is shutting the interpreter down, which would end this
    // one at its next use of the lock: it lets the lock go and stays parked.
    (void)PyEval_SaveThread();
    park_until_process_end();
}

EntrySection::~EntrySection() {
    // A child forked inside the entry counts its own sections.
    if (!counted_ || generation_ != process_generation()) return;
    --t_sections;
    Sections& s = sections();
    std::lock_guard lock(s.mutex);
    if (--s.running == 0) s.done.notify_all();
}

namespace detail {

std::size_t pause_python_sections() noexcept {
    // A section begun inside the paused scope counts on its own.
    std::size_t paused = std::exchange(t_sections, 0);
    if (paused == 0) return 0;
    Sections& s = sections();
    std::lock_guard lock(s.mutex);
    // No more than are counted: in a child forked inside a section, the
    // thread's count is its parent's.
    paused = std::min(paused, s.running);
    s.running -= paused;
    if (s.running == 0) s.done.notify_all();
    return paused;
}

void take_lock_back(PyThreadState* state, std::size_t paused) noexcept {
    Sections& s = sections();
    bool parked = false;
    {
        std::lock_guard lock(s.mutex);
        // Once the shutdown has begun only the thread running it takes the
        // lock again: the interpreter would end any other at that point.
        parked = s.closing && s.closer != std::this_thread::get_id();
        // Until then the shutdown waits for a thread taking the lock back.
        if (!parked) s.running += paused + 1;
    }
    // Parked without the mutex, which the shutdown still needs.
    if (parked) park_until_process_end();
    PyEval_RestoreThread(state);
    t_sections = paused;
    std::lock_guard lock(s.mutex);
    if (--s.running == 0) s.done.notify_all();
}

}  // namespace detail

bool python_going_away() noexcept {
    Sections& s = sections();
    std::lock_guard lock(s.mutex);
    return s.closing;
}

PyResult<void> guard_python_sections() {
    g_interpreter.store(PyInterpreterState_Get(), std::memory_order_release);
    if (g_sections_guarded) return {};
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return PyError::fetch();
    Ref callback = Ref::steal(PyCFunction_NewEx(&g_close_sections_def, nullptr, nullptr));
    if (!callback) return PyError::fetch();
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    if (!done) return PyError::fetch();
    g_sections_guarded = true;
    return {};
}

}  // namespace kestrune::binding
