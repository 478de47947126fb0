// The module's 17 exception classes and the one place where an EngineError
// becomes a Python exception.
#pragma once

#include "binding/binding.h"
#include "errors/exception_class.h"
#include "errors/result.h"

namespace kestrune {

// The class (borrowed) of `id`, made on first use with its base and kept for
// the life of the process; null with an exception set when it cannot be made.
// Lock held.
PyObject* exception_type(ExceptionClassId id);

// exception_type(id) as an accessor taking no argument, for PyError::deferred.
binding::PyError::ClassAccessor exception_class_accessor(ExceptionClassId id) noexcept;

// The pending Python exception of an error: the class exception_class_for
// chooses and the masked text form (exception_text). Needs no lock; the
// exception object is made only when it is raised.
binding::PyError to_python_exception(EngineError error);

// Result<T> -> PyResult<T>, converting the error.
template <class T>
binding::PyResult<T> to_py_result(Result<T> result) {
    if (!result) return to_python_exception(std::move(result).error());
    return std::move(result).value();
}
inline binding::PyResult<void> to_py_result(Status status) {
    if (!status) return to_python_exception(std::move(status).error());
    return {};
}

}  // namespace kestrune
