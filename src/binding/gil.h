// Scoped guards for the interpreter lock. Lock order: the interpreter lock is
// always taken before any of the system's own mutexes, never while holding one.
#pragma once

#include <cstddef>

#include "binding/python.h"

namespace kestrune::binding {

// Releases the lock for the scope (around a whole step of ODBC work, never call
// by call). The thread must hold the lock when the scope starts. Refs dropped
// inside the scope are deferred, not released. Inside a PythonSection or an
// entry the scope does not hold up the interpreter's shutdown; once that has
// begun, the scope's end parks the thread rather than take the lock back,
// unless the thread is the one running it (python_section.h).
class ReleaseGil {
public:
    ReleaseGil() noexcept;
    ~ReleaseGil();
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
    int saved_depth_;
    std::size_t paused_sections_;
};

// Takes the lock for the scope on any thread (runtime workers included) and
// applies the deferred releases once it is held. Must not be used during
// interpreter finalisation.
class AcquireGil {
public:
    AcquireGil() noexcept;
    ~AcquireGil();
    AcquireGil(const AcquireGil&) = delete;
    AcquireGil& operator=(const AcquireGil&) = delete;

private:
    PyGILState_STATE state_;
};

// Counts the current thread as holding the lock (the interpreter already gave it
// to us, e.g. on entry from Python). Used by the entry guard; rarely needed elsewhere.
class HeldGil {
public:
    HeldGil() noexcept;
    ~HeldGil();
    HeldGil(const HeldGil&) = delete;
    HeldGil& operator=(const HeldGil&) = delete;
};

}  // namespace kestrune::binding
