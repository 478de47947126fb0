/*
 * Turns Python objects into C++ values and back, with the interpreter lock held. Each from_python
 * specialisation checks the object's kind and fetches any pending interpreter error into a
 * PyError, leaving none set. Type failures go through conversion_error, whose text names the
 * object's type via type_qualname, and argument_error can then add a parameter's name. The
 * to-Python helpers wrap new objects with checked, so a failed allocation comes back as an error.
 */
#include "binding/convert.h"

#include <limits>

namespace kestrune::binding {

// Never raises: a null object, or any failure reading the name, gives the fixed fallback text, and
// the interpreter error is cleared so none is left pending.
std::string type_qualname(PyObject* obj) {
    static const char* const kUnknown = "<failed to extract type name>";
    if (!obj) return kUnknown;
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return kUnknown;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!utf8) {
        PyErr_Clear();
        return kUnknown;
    }
    return std::string(utf8, static_cast<size_t>(size));
}

PyError conversion_error(PyObject* obj, std::string_view target) {
    std::string text = "'" + type_qualname(obj) + "' object cannot be converted to '";
    text.append(target);
    text += "'";
    return PyError::type_error(std::move(text));
}

// Only an exact TypeError is renamed; a subclass or any other error passes through. Example: name
// "user" and text "'NoneType' object cannot be converted to 'str'" give "argument 'user':
// 'NoneType' object cannot be converted to 'str'", with the original's __cause__ kept.
PyError argument_error(PyError error, std::string_view name) {
    if (!error.is_exactly(PyExc_TypeError)) return error;
    std::string text = "argument '";
    text.append(name);
    text += "': ";
    text += error.text();
    Ref original = std::move(error).into_object();
    PyObject* cause = PyException_GetCause(original.get());  // new reference or null
    Ref replacement = PyError::type_error(std::move(text)).into_object();
    if (cause) PyException_SetCause(replacement.get(), cause);  // steals `cause`
    return PyError::from_object(std::move(replacement));
}

template <>
PyResult<std::string> from_python<std::string>(PyObject* obj) {
    auto view = from_python<std::string_view>(obj);
    if (!view) return std::move(view).error();
    return std::string(*view);
}

template <>
PyResult<std::string_view> from_python<std::string_view>(PyObject* obj) {
    // PyUnicode_Check also accepts str subclasses; a null object gets the fallback type name in
    // the error text.
    if (!obj || !PyUnicode_Check(obj)) return conversion_error(obj, kTextTypeName);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    // Fails for a str holding lone surrogates, which has no UTF-8 form.
    if (!utf8) return PyError::fetch();
    return std::string_view(utf8, static_cast<size_t>(size));
}

template <>
PyResult<uint64_t> from_python<uint64_t>(PyObject* obj) {
    // PyNumber_Index accepts an int or any object with __index__; a float raises TypeError here.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return PyError::fetch();
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also the failure value, so the pending error tells the two apart; a negative int
    // raises OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
    return static_cast<uint64_t>(value);
}

template <>
PyResult<uint32_t> from_python<uint32_t>(PyObject* obj) {
    PyResult<uint64_t> wide = from_python<uint64_t>(obj);
    if (!wide) return std::move(wide).error();
    // Example: 4294967296 passes the 64-bit read, then fails here with OverflowError.
    if (*wide > std::numeric_limits<uint32_t>::max()) {
        return PyError::overflow_error("out of range integral type conversion attempted");
    }
    return static_cast<uint32_t>(*wide);
}

template <>
PyResult<int64_t> from_python<int64_t>(PyObject* obj) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return PyError::fetch();
    long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) return PyError::fetch();
    return static_cast<int64_t>(value);
}

namespace {

// NumPy's boolean scalar ("numpy.bool_", "numpy.bool" since NumPy 2), told by
// name so that NumPy need not be imported.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    Ref name = Ref::steal(PyType_GetName(type));
    // A missing name or __module__ counts as not NumPy, and its error is cleared.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!name || !module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

template <>
PyResult<bool> from_python<bool>(PyObject* obj) {
    // These are identity checks, so the int 1 is refused with TypeError "'int' object cannot be
    // converted to 'bool'".
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (obj && is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return PyError::fetch();
        return truth == 1;
    }
    return conversion_error(obj, kBoolTypeName);
}

template <>
PyResult<Ref> from_python<Ref>(PyObject* obj) {
    return Ref::borrow(obj);
}

template <>
PyResult<std::vector<std::string>> from_python<std::vector<std::string>>(PyObject* obj) {
    // A str is itself a sequence of str, so it is refused before the sequence test.
    if (obj && PyUnicode_Check(obj)) {
        return PyError::type_error("Can't convert a 'str' to a list of 'str'");
    }
    if (!obj || !PySequence_Check(obj)) return conversion_error(obj, "Sequence");
    std::vector<std::string> texts;
    Py_ssize_t length = PySequence_Size(obj);
    // The length only sizes the reservation; a failure to measure it is cleared, and the iteration
    // alone decides the result.
    if (length < 0) {
        PyErr_Clear();
        length = 0;
    }
    texts.reserve(static_cast<size_t>(length));
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    if (!iterator) return PyError::fetch();
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        PyResult<std::string> text = from_python<std::string>(item.get());
        if (!text) return std::move(text).error();
        texts.push_back(std::move(text).value());
    }
    // PyIter_Next returns null both at the end and on error; a pending error tells which.
    if (PyErr_Occurred()) return PyError::fetch();
    return texts;
}

PyResult<Ref> text_to_python(std::string_view utf8) {
    // "replace" turns each invalid byte into U+FFFD instead of failing.
    return checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

PyResult<Ref> signed_to_python(int64_t value) { return checked(PyLong_FromLongLong(value)); }

PyResult<Ref> unsigned_to_python(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

PyResult<Ref> list_of(std::vector<Ref> items) {
    PyResult<Ref> list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return list;
    // Filled without a safe point in between: nothing else runs until it is whole.
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.value().get(), static_cast<Py_ssize_t>(i), items[i].release());  // steals
    return list;
}

Ref bool_to_python(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }

Ref none() noexcept { return Ref::borrow(Py_None); }

}  // namespace kestrune::binding
