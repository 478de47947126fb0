// Ref: the one owner of a PyObject reference, and the bookkeeping that lets it
// be dropped safely from threads that do not hold the interpreter lock.
#pragma once

#include <utility>

#include "binding/python.h"

namespace kestrune::binding {

// True when the calling thread is inside an entry (or an AcquireGil scope) and
// has not released the lock since. Maintained by the entry guard and gil.h.
bool this_thread_holds_gil() noexcept;

// Gives up one reference: at once when this thread holds the lock, otherwise
// queued on the process-wide deferred list and released at the next entry.
void release_ref(PyObject* object) noexcept;

// Releases every queued reference. Needs the interpreter lock.
void apply_deferred_releases() noexcept;

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~Ref() { reset(); }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference of its own to a borrowed one. Needs the lock.
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    // A second owner of the same object. Needs the lock.
    Ref clone() const noexcept { return borrow(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller (typically to return it to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset(PyObject* object = nullptr) noexcept {
        PyObject* old = std::exchange(object_, object);
        if (old) release_ref(old);
    }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace kestrune::binding
