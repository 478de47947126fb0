// Python errors as values: PyError (an exception object, or a class plus one
// text made into an exception only when raised) and PyResult<T>.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/basic_result.h"
#include "binding/ref.h"

namespace kestrune::binding {

class PyError {
public:
    // Returns the exception class as a borrowed reference, making it on first
    // use; null with a Python exception set when it cannot be made.
    using ClassAccessor = PyObject* (*)();

    // A class and its single text argument. Needs no lock; nothing Python is
    // touched until the error is raised or turned into an object.
    static PyError deferred(ClassAccessor cls, std::string text) { return PyError(cls, std::move(text)); }
    static PyError type_error(std::string text);
    static PyError runtime_error(std::string text);
    static PyError overflow_error(std::string text);
    static PyError value_error(std::string text);
    static PyError attribute_error(std::string text);
    static PyError import_error(std::string text);
    static PyError system_error(std::string text);
    // The panic exception of the binding layer (a BaseException subclass).
    static PyError panic(std::string text);

    // Takes the interpreter's pending exception (lock held). With none pending:
    // SystemError "attempted to fetch exception but none was set".
    static PyError fetch();
    // An exception object (new reference taken over).
    static PyError from_object(Ref exception);

    PyError(PyError&&) noexcept = default;
    PyError& operator=(PyError&&) noexcept = default;

    // A deferred error whose exception object gets the attribute `name`
    // (a static string) with `text` as a str when it is made; an error that
    // is already an object is returned unchanged.
    PyError with_text_attribute(const char* name, std::string text) &&;
    // The text a deferred error gives its attribute `name` when it is made;
    // null when it gives none (and for an error that is already an object).
    // Needs no lock.
    const std::string* text_attribute(const char* name) const noexcept;
    // The class accessor of a deferred error; null for an exception object.
    // Needs no lock.
    ClassAccessor deferred_class() const noexcept { return object_ ? nullptr : class_; }

    // Sets this error as the current exception (lock held).
    void restore() &&;
    // The exception object, built now if the error was deferred (lock held).
    // Never null: a failure to build gives the failure's own exception object.
    Ref into_object() &&;

    // True when the exception's class is exactly `cls` (lock held for objects).
    bool is_exactly(PyObject* cls) const;
    // isinstance(error, cls) (lock held).
    bool matches(PyObject* cls) const;
    // str(error) (lock held); empty when it cannot be read.
    std::string text() const;

private:
    PyError(ClassAccessor cls, std::string text) : class_(cls), text_(std::move(text)) {}
    explicit PyError(Ref object) : object_(std::move(object)) {}

    ClassAccessor class_ = nullptr;
    std::string text_;
    const char* attribute_name_ = nullptr;  // with attribute_text_: set on the object when made
    std::string attribute_text_;
    Ref object_;
};

// A value or a Python error.
template <class T>
using PyResult = BasicResult<T, PyError>;

// Wraps a new reference returned by the C API: the object, or the pending error.
PyResult<Ref> checked(PyObject* new_reference);

// Raised (as a C++ exception) for an abnormal end; the entry guard turns it, and
// any other C++ exception, into the panic exception carrying what().
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The panic exception class (made on first use; lock held).
PyObject* panic_exception_type();

// The exception class `cell` holds, made first when it holds none (lock held):
// `dotted_name` ("kestrune.X"), its docstring `doc`, `base` (a class or a
// tuple of them) and its class attributes `attributes` (the last three may be
// null). Creating a class runs Python code and may let the lock go, so another
// thread can fill the cell meanwhile: the class stored first wins and the other
// one is dropped. The class lives for the process; null with the error set
// when it cannot be made.
PyObject* exception_class_once(PyObject*& cell, const char* dotted_name, const char* doc, PyObject* base,
                               PyObject* attributes = nullptr);

// For a C API call that only fails when memory runs out: the object, or the
// pending error printed to stderr and a Panic thrown with `what` and its text.
Ref expect_object(PyObject* new_reference, const char* what);

}  // namespace kestrune::binding
