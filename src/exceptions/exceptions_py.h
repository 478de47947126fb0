// The module's 17 exception classes and the one place where an EngineError
// becomes a Python exception.
#pragma once

#include <string_view>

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

// `error` naming the statement `sql` (its passwords masked) in its `sql`
// attribute, when it is a query error or a call's time limit that names no
// statement yet; any other error as it is. Needs no lock: an error that is
// already an exception object is left as it is.
binding::PyError name_statement(binding::PyError error, std::string_view sql);
// `error` naming the statement `failure` names, on the same terms.
binding::PyError name_statement_of(binding::PyError error, const binding::PyError& failure);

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
