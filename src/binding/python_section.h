// Python work on the system's own threads, and what the interpreter's shutdown
// does to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "binding/error.h"
#include "binding/gil.h"
#include "binding/python.h"

namespace kestrune::binding {

// The interpreter lock taken on one of the system's own threads (a runtime
// worker or a thread inside block_on), for one short step of Python work.
// Once the interpreter has begun to shut down no new section starts: the
// section is then empty and the caller leaves its Python work undone (its
// references are never released). Shutdown waits for the sections already
// running, so no runtime thread is inside Python when the interpreter goes.
// A ReleaseGil scope inside a section (a driver call, a wait for a
// connection) does not hold the shutdown up: the thread counts as outside for
// the scope, and if the shutdown began meanwhile it cannot take the lock back
// and parks for the rest of the process (process_exit.h).
class PythonSection {
public:
    PythonSection() noexcept;
    ~PythonSection();
    PythonSection(const PythonSection&) = delete;
    PythonSection& operator=(const PythonSection&) = delete;

    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_ = false;
    bool kept_ = false;  // this system thread's own kept thread state
    PyGILState_STATE state_{};
    std::optional<HeldGil> held_;
};

// An entry from the interpreter (the lock held on entry, as for every method
// of the module) counts as Python work the shutdown waits for, so that the
// interpreter never ends a thread while it is inside the module: it would do
// so at the thread's next use of the lock (a paced conversion, Python code
// run by the collector), in a way that C++ frames cannot survive. Once the
// shutdown has begun, an entry on any thread but the one running it lets the
// lock go and stays parked until the process ends.
class EntrySection {
public:
    EntrySection() noexcept;
    ~EntrySection();
    EntrySection(const EntrySection&) = delete;
    EntrySection& operator=(const EntrySection&) = delete;

private:
    bool counted_ = false;
    uint64_t generation_ = 0;
};

// A wait on an interpreter thread that does no Python work (a blocking call):
// the lock released for the scope, as ReleaseGil does, which takes it back
// only while the shutdown has not begun and parks the thread otherwise.
using OutsidePython = ReleaseGil;

// Lock held; called by the module's initialiser. Registers, once per process,
// an atexit callback that runs early in the interpreter's shutdown, while it
// is still whole: no new section starts and the running ones are waited for;
// then the system's threads stop starting jobs and entering drivers
// (process_exit.h), and calls already in a driver get a few seconds to come
// back. Everything after that belongs to the exit handlers, which the
// system's threads no longer meet.
PyResult<void> guard_python_sections();

// True once the interpreter's shutdown has begun (the guard's atexit callback
// has run): Python references met from then on are left unreleased.
bool python_going_away() noexcept;

namespace detail {
// For ReleaseGil: the sections of the calling thread stop counting as running
// (returns how many); take_lock_back takes the lock back for `state` and
// counts them again, or parks the thread when the shutdown has begun (on any
// thread but the one running it).
std::size_t pause_python_sections() noexcept;
void take_lock_back(PyThreadState* state, std::size_t paused) noexcept;
}  // namespace detail

}  // namespace kestrune::binding
