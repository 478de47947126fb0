// The entry guard that every Python-visible member runs through, and the
// adapters that turn plain C++ implementations into C API entry points.
#pragma once

#include <exception>

#include "binding/args.h"
#include "binding/error.h"
#include "binding/gil.h"
#include "binding/python_section.h"

namespace kestrune::binding {

namespace detail {
// Sets the panic exception, carrying `message`, as the current exception.
void raise_panic(const char* message) noexcept;
}  // namespace detail

// Runs `body` (returning PyResult<Ref>) as an entry from the interpreter:
// counts as Python work the shutdown waits for (EntrySection), counts the
// lock as held, applies deferred releases, returns the object (a
// null Ref returns null with no exception: the end of an iteration), raises a
// returned error, and turns any escaping C++ exception into the panic
// exception. Nothing unwinds into the interpreter.
template <class F>
PyObject* guard(F&& body) noexcept {
    EntrySection entry;
    HeldGil held;
    try {
        PyResult<Ref> result = body();
        if (result) return std::move(result).value().release();
        std::move(result).error().restore();
    } catch (const std::exception& e) {
        detail::raise_panic(e.what());
    } catch (...) {
        detail::raise_panic("unknown C++ exception");
    }
    return nullptr;
}

// The same for entries that report success as 0 and failure as -1 (setters).
template <class F>
int guard_status(F&& body) noexcept {
    EntrySection entry;
    HeldGil held;
    try {
        PyResult<void> result = body();
        if (result) return 0;
        std::move(result).error().restore();
    } catch (const std::exception& e) {
        detail::raise_panic(e.what());
    } catch (...) {
        detail::raise_panic("unknown C++ exception");
    }
    return -1;
}

// Hands an error to sys.unraisablehook (no object named). Lock held.
void report_unraisable(PyError error) noexcept;

namespace detail {

template <const Signature& S, auto Impl>
PyObject* kw_method_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guard([&]() -> PyResult<Ref> {
        PyResult<Args> matched = match_args(S, args, kwargs);
        if (!matched) return std::move(matched).error();
        return Impl(self, matched.value());
    });
}

template <const Signature& S, auto Impl>
PyObject* static_kw_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guard([&]() -> PyResult<Ref> {
        PyResult<Args> matched = match_args(S, args, kwargs);
        if (!matched) return std::move(matched).error();
        return Impl(matched.value());
    });
}

template <auto Impl>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
    return guard([&]() -> PyResult<Ref> { return Impl(self); });
}

template <auto Impl>
PyObject* static_noargs_entry(PyObject*, PyObject*) noexcept {
    return guard([&]() -> PyResult<Ref> { return Impl(); });
}

template <auto Impl>
PyObject* unary_entry(PyObject* self) noexcept {
    return guard([&]() -> PyResult<Ref> { return Impl(self); });
}

template <auto Impl>
Py_ssize_t length_entry(PyObject* self) noexcept {
    Py_ssize_t length = -1;
    const int status = guard_status([&]() -> PyResult<void> {
        PyResult<Py_ssize_t> measured = Impl(self);
        if (!measured) return std::move(measured).error();
        length = measured.value();
        return {};
    });
    return status == 0 ? length : -1;
}

template <const Signature& S, auto Impl>
PyObject* constructor_entry(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    return guard([&]() -> PyResult<Ref> {
        PyResult<Args> matched = match_args(S, args, kwargs);
        if (!matched) return std::move(matched).error();
        return Impl(cls, matched.value());
    });
}

template <auto Impl>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    return guard([&]() -> PyResult<Ref> { return Impl(self); });
}

template <auto Impl>
int setter_entry(PyObject* self, PyObject* value, void* closure) noexcept {
    return guard_status(
        [&]() -> PyResult<void> { return Impl(self, value, static_cast<const char*>(closure)); });
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace detail

// ---- Method-table entries ------------------------------------------------
// `doc` follows the text-signature convention: "name(sig)\n--\n\ndescription".
// Tables are static arrays ending with kMethodsEnd / kAttributesEnd.

// Keyword method. Impl: PyResult<Ref>(PyObject* self, const Args&).
// Arguments are matched against S before Impl runs (and before any borrow).
template <const Signature& S, auto Impl>
PyMethodDef method_kw(const char* name, const char* doc) noexcept {
    return {name, detail::as_cfunction(&detail::kw_method_entry<S, Impl>), METH_VARARGS | METH_KEYWORDS, doc};
}

// Static keyword method. Impl: PyResult<Ref>(const Args&).
template <const Signature& S, auto Impl>
PyMethodDef static_kw(const char* name, const char* doc) noexcept {
    return {name, detail::as_cfunction(&detail::static_kw_entry<S, Impl>),
            METH_VARARGS | METH_KEYWORDS | METH_STATIC, doc};
}

// Module function. Impl: PyResult<Ref>(PyObject* module, const Args&).
template <const Signature& S, auto Impl>
PyMethodDef function_kw(const char* name, const char* doc) noexcept {
    return {name, detail::as_cfunction(&detail::kw_method_entry<S, Impl>), METH_VARARGS | METH_KEYWORDS, doc};
}

// No-argument method. Impl: PyResult<Ref>(PyObject* self).
template <auto Impl>
PyMethodDef method_noargs(const char* name, const char* doc) noexcept {
    return {name, detail::as_cfunction(&detail::noargs_entry<Impl>), METH_NOARGS, doc};
}

// Static no-argument method. Impl: PyResult<Ref>().
template <auto Impl>
PyMethodDef static_noargs(const char* name, const char* doc) noexcept {
    return {name, detail::as_cfunction(&detail::static_noargs_entry<Impl>), METH_NOARGS | METH_STATIC, doc};
}

inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

// ---- Slots ---------------------------------------------------------------

// One-argument slot (Py_tp_repr, Py_tp_iter, Py_tp_iternext, Py_am_aiter,
// Py_am_anext). Impl: PyResult<Ref>(PyObject* self); for tp_iternext an empty
// Ref ends the iteration.
template <auto Impl>
void* unary_slot() noexcept {
    return reinterpret_cast<void*>(&detail::unary_entry<Impl>);
}

// Length slot (Py_mp_length, Py_sq_length). Impl: PyResult<Py_ssize_t>(PyObject* self).
template <auto Impl>
void* length_slot() noexcept {
    return reinterpret_cast<void*>(&detail::length_entry<Impl>);
}

// Constructor (Py_tp_new). Impl: PyResult<Ref>(PyTypeObject* cls, const Args&);
// it allocates for `cls` with new_instance.
template <const Signature& S, auto Impl>
void* constructor_slot() noexcept {
    return reinterpret_cast<void*>(&detail::constructor_entry<S, Impl>);
}

// ---- Attributes ----------------------------------------------------------

// Read-only attribute. Get: PyResult<Ref>(PyObject* self).
template <auto Get>
PyGetSetDef attribute(const char* name, const char* doc = nullptr) noexcept {
    return {name, &detail::getter_entry<Get>, nullptr, doc, nullptr};
}

// Read-write attribute. Set: PyResult<void>(PyObject* self, PyObject* value,
// const char* attribute_name); value is null when the attribute is deleted.
template <auto Get, auto Set>
PyGetSetDef attribute_rw(const char* name, const char* doc = nullptr) noexcept {
    return {name, &detail::getter_entry<Get>, &detail::setter_entry<Set>, doc, const_cast<char*>(name)};
}

inline constexpr PyGetSetDef kAttributesEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace kestrune::binding
