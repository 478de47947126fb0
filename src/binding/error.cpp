/*
 * Represents Python errors as values. Each error is either a ready exception object or a class
 * accessor plus text, and the second kind becomes an exception only when into_object or restore
 * runs under the lock. Accessors for the built-in classes return the interpreter's own borrowed
 * globals, while the panic class is made once into a process-wide cell by exception_class_once.
 * make_exception builds a deferred error, and any failure on the way yields that failure's
 * exception instead. The queries clear any Python error they hit, so they answer false or empty
 * text. checked and expect_object wrap C API new references: the first returns the pending error
 * as a value, the second prints it and throws Panic.
 */
#include "binding/error.h"

#include <cstdio>
#include <cstring>

namespace kestrune::binding {

namespace {

PyObject* builtin_type_error() { return PyExc_TypeError; }
PyObject* builtin_runtime_error() { return PyExc_RuntimeError; }
PyObject* builtin_overflow_error() { return PyExc_OverflowError; }
PyObject* builtin_value_error() { return PyExc_ValueError; }
PyObject* builtin_attribute_error() { return PyExc_AttributeError; }
PyObject* builtin_import_error() { return PyExc_ImportError; }
PyObject* builtin_system_error() { return PyExc_SystemError; }

// Builds class(text). Lock held.
Ref make_exception(PyError::ClassAccessor accessor, const std::string& text) {
    PyObject* cls = accessor();
    // The accessor failed and left an exception pending, and that exception becomes the result in
    // place of the wanted one.
    if (!cls) return Ref::steal(PyErr_GetRaisedException());
    // Decoding with "replace" turns invalid UTF-8 bytes into replacement characters, so the
    // message text alone never makes construction fail.
    Ref arg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!arg) return Ref::steal(PyErr_GetRaisedException());
    Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls, arg.get(), nullptr));
    if (!exc) return Ref::steal(PyErr_GetRaisedException());
    return exc;
}

// The panic class cell, filled by exception_class_once and never released.
PyObject* g_panic_type = nullptr;

}  // namespace

PyObject* panic_exception_type() {
    // A BaseException base means handlers that catch only Exception do not catch a panic.
    return exception_class_once(g_panic_type, "kestrune.PanicException", nullptr, PyExc_BaseException);
}

PyObject* exception_class_once(PyObject*& cell, const char* dotted_name, const char* doc, PyObject* base,
                               PyObject* attributes) {
    if (cell) return cell;
    PyObject* made = PyErr_NewExceptionWithDoc(dotted_name, doc, base, attributes);
    if (!made) return nullptr;
    // Checks the cell again after creation, so every caller gets the one class stored first.
    if (cell)
        Py_DECREF(made);
    else
        cell = made;
    return cell;
}

PyError PyError::type_error(std::string text) { return deferred(&builtin_type_error, std::move(text)); }
PyError PyError::runtime_error(std::string text) { return deferred(&builtin_runtime_error, std::move(text)); }
PyError PyError::overflow_error(std::string text) {
    return deferred(&builtin_overflow_error, std::move(text));
}
PyError PyError::value_error(std::string text) { return deferred(&builtin_value_error, std::move(text)); }
PyError PyError::attribute_error(std::string text) {
    return deferred(&builtin_attribute_error, std::move(text));
}
PyError PyError::import_error(std::string text) { return deferred(&builtin_import_error, std::move(text)); }
PyError PyError::system_error(std::string text) { return deferred(&builtin_system_error, std::move(text)); }
PyError PyError::panic(std::string text) { return deferred(&panic_exception_type, std::move(text)); }

PyError PyError::fetch() {
    PyObject* raised = PyErr_GetRaisedException();
    // With nothing pending, the result is a deferred SystemError, so a PyError always has either a
    // class or an object.
    if (!raised) return system_error("attempted to fetch exception but none was set");
    return PyError(Ref::steal(raised));
}

PyError PyError::from_object(Ref exception) { return PyError(std::move(exception)); }

void PyError::restore() && {
    // into_object consumes this error, and release hands its reference over to
    // PyErr_SetRaisedException.
    Ref exc = std::move(*this).into_object();
    PyErr_SetRaisedException(exc.release());
}

PyError PyError::with_text_attribute(const char* name, std::string text) && {
    // An error that is already an object is left unchanged, because the attribute is only applied
    // when make_exception builds the object.
    if (!object_) {
        attribute_name_ = name;
        attribute_text_ = std::move(text);
    }
    return std::move(*this);
}

const std::string* PyError::text_attribute(const char* name) const noexcept {
    // Compares names by content with strcmp, so a different pointer to the same name still
    // matches.
    if (object_ || !attribute_name_ || std::strcmp(attribute_name_, name) != 0) return nullptr;
    return &attribute_text_;
}

Ref PyError::into_object() && {
    if (object_) return std::move(object_);
    Ref exc = make_exception(class_, text_);
    if (attribute_name_) {
        // The attribute is extra information: an exception that cannot take
        // it is still the error.
        Ref value = Ref::steal(PyUnicode_DecodeUTF8(
            attribute_text_.data(), static_cast<Py_ssize_t>(attribute_text_.size()), "replace"));
        if (!value || PyObject_SetAttrString(exc.get(), attribute_name_, value.get()) < 0) PyErr_Clear();
    }
    return exc;
}

bool PyError::is_exactly(PyObject* cls) const {
    // Compares the exact type, so an instance of a subclass gives false here, unlike matches.
    if (object_) return reinterpret_cast<PyObject*>(Py_TYPE(object_.get())) == cls;
    // Calling the accessor may create the class (the panic one), which needs the lock.
    PyObject* mine = class_ ? class_() : nullptr;
    if (!mine) {
        // A class that cannot be made is not `cls`; its failure surfaces when
        // this error is raised.
        PyErr_Clear();
        return false;
    }
    return mine == cls;
}

bool PyError::matches(PyObject* cls) const {
    if (object_) return PyErr_GivenExceptionMatches(object_.get(), cls) != 0;
    PyObject* mine = class_ ? class_() : nullptr;
    if (!mine) {
        PyErr_Clear();
        return false;
    }
    return PyErr_GivenExceptionMatches(mine, cls) != 0;
}

std::string PyError::text() const {
    if (!object_) return text_;
    Ref s = Ref::steal(PyObject_Str(object_.get()));
    if (!s) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (!utf8) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<size_t>(size));
}

PyResult<Ref> checked(PyObject* new_reference) {
    // A null result from the C API means an exception is pending, and fetch takes it as the error.
    if (!new_reference) return PyError::fetch();
    return Ref::steal(new_reference);
}

Ref expect_object(PyObject* new_reference, const char* what) {
    if (new_reference) return Ref::steal(new_reference);
    std::string description;
    if (PyErr_Occurred()) {
        // The pending error is fetched to read its text, then restored so that PyErr_Print can
        // print and clear it.
        PyError pending = PyError::fetch();
        description = pending.text();
        std::move(pending).restore();
        PyErr_Print();
    }
    // For example, `what` "list" with pending text "boom" gives "failed to create list: boom";
    // with no pending error it gives "failed to create list".
    throw Panic(std::string("failed to create ") + what + (description.empty() ? "" : ": " + description));
}

}  // namespace kestrune::binding
