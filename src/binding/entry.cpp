/*
 * Sets the current Python exception for the entry guards and for unraisable reports; if building
 * it throws, MemoryError is set instead.
 */
#include "binding/entry.h"

namespace kestrune::binding {

namespace detail {

void raise_panic(const char* message) noexcept {
    try {
        PyError::panic(message ? message : "").restore();
    } catch (...) {
        PyErr_NoMemory();
    }
}

}  // namespace detail

void report_unraisable(PyError error) noexcept {
    try {
        std::move(error).restore();
    } catch (...) {
        PyErr_NoMemory();
    }
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace kestrune::binding
