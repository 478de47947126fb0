// Conversions between Python objects and plain C++ values, with the exact
// TypeError texts that users see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/error.h"

namespace kestrune::binding {

// The qualified name of obj's type ("int", "NoneType", ...), or
// "<failed to extract type name>".
std::string type_qualname(PyObject* obj);

// TypeError "'{type of obj}' object cannot be converted to '{target}'".
PyError conversion_error(PyObject* obj, std::string_view target);

// The argument error naming a parameter: a TypeError (exactly that class)
// becomes TypeError "argument '{name}': {text}" keeping its __cause__; any
// other error comes back unchanged.
PyError argument_error(PyError error, std::string_view name);

// Names used for the str and bool types inside conversion errors.
inline constexpr std::string_view kTextTypeName = "str";
inline constexpr std::string_view kBoolTypeName = "bool";

// from_python<T>(obj): lock held; the errors carry no argument name.
//   std::string               a str (or subclass), as UTF-8; lone surrogates: UnicodeEncodeError
//   uint64_t / uint32_t       int or any object with __index__; OverflowError when out of range
//   int64_t                   as above, signed
//   bool                      exactly True/False, or a NumPy bool scalar
//   Ref                       any object (a new reference)
//   std::vector<std::string>  a sequence of str that is not itself a str (list of texts)
template <class T>
PyResult<T> from_python(PyObject* obj);

template <>
PyResult<std::string> from_python<std::string>(PyObject* obj);
// The str's own UTF-8 form, without a copy: valid while the object lives (an
// argument, for the call). Secrets are read this way so that no stray copy of
// them is left in freed memory.
template <>
PyResult<std::string_view> from_python<std::string_view>(PyObject* obj);
template <>
PyResult<uint64_t> from_python<uint64_t>(PyObject* obj);
template <>
PyResult<uint32_t> from_python<uint32_t>(PyObject* obj);
template <>
PyResult<int64_t> from_python<int64_t>(PyObject* obj);
template <>
PyResult<bool> from_python<bool>(PyObject* obj);
template <>
PyResult<Ref> from_python<Ref>(PyObject* obj);
template <>
PyResult<std::vector<std::string>> from_python<std::vector<std::string>>(PyObject* obj);

// New Python objects (lock held). Text is decoded as UTF-8, bad bytes repaired.
PyResult<Ref> text_to_python(std::string_view utf8);
PyResult<Ref> signed_to_python(int64_t value);
PyResult<Ref> unsigned_to_python(uint64_t value);
Ref bool_to_python(bool value) noexcept;
Ref none() noexcept;

// A new list holding the items, made in one piece. A long conversion that
// lets the lock go on the way gathers its items here first, so that no list
// with empty slots is ever reachable (the garbage collector hands every
// tracked object to whoever walks gc.get_objects()).
PyResult<Ref> list_of(std::vector<Ref> items);

template <class T>
PyResult<Ref> to_python(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return bool_to_python(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return signed_to_python(static_cast<int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return unsigned_to_python(static_cast<uint64_t>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return text_to_python(value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (!value) return none();
        return text_to_python(*value);
    } else if constexpr (std::is_same_v<T, Ref>) {
        return value.clone();
    } else {
        static_assert(sizeof(T) == 0, "no conversion to Python for this type");
    }
}

}  // namespace kestrune::binding
