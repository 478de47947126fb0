#include "errors/exceptions_py.h"

#include <array>
#include <string>
#include <utility>

namespace kestrune {

namespace {

using Id = ExceptionClassId;

// The base of each class, in registration order; KestruneError's own base is
// Python's Exception.
constexpr Id kBases[kExceptionClassCount] = {
    Id::KestruneError,   // KestruneError: not read, its base is Exception
    Id::KestruneError,   // ConfigurationError
    Id::KestruneError,   // ConnectError
    Id::ConnectError,    // PoolTimeout
    Id::KestruneError,   // InterfaceError
    Id::KestruneError,   // QueryError
    Id::QueryError,      // SqlSyntaxError
    Id::QueryError,      // IntegrityError
    Id::QueryError,      // DataError
    Id::QueryError,      // OperationTimeout
    Id::KestruneError,   // ParameterError
    Id::ParameterError,  // ProcValidationError
    Id::KestruneError,   // BulkFailure
    Id::KestruneError,   // MergeFailure
    Id::KestruneError,   // CatalogError
    Id::KestruneError,   // FeatureUnavailable
};

PyObject* g_classes[kExceptionClassCount] = {};

template <std::size_t I>
PyObject* accessor() {
    return exception_type(static_cast<Id>(I));
}

template <std::size_t... I>
constexpr std::array<binding::PyError::ClassAccessor, kExceptionClassCount> make_accessors(
    std::index_sequence<I...>) {
    return {&accessor<I>...};
}

constexpr auto kAccessors = make_accessors(std::make_index_sequence<kExceptionClassCount>());

}  // namespace

// Made once, base first; the interpreter lock serialises the first use, and
// the class lives for the process. Creating a class runs Python code (and may
// let the lock go), so another thread can fill the cell meanwhile: the class
// stored first wins and the other one is dropped.
PyObject* exception_type(ExceptionClassId id) {
    PyObject*& cell = g_classes[static_cast<int>(id)];
    if (!cell) {
        PyObject* base =
            id == Id::KestruneError ? PyExc_Exception : exception_type(kBases[static_cast<int>(id)]);
        if (!base) return nullptr;
        const std::string dotted_name = std::string("kestrune.") + exception_class_name(id);
        PyObject* made = PyErr_NewException(dotted_name.c_str(), base, nullptr);
        if (!made) return nullptr;
        if (cell)
            Py_DECREF(made);
        else
            cell = made;
    }
    return cell;
}

binding::PyError::ClassAccessor exception_class_accessor(ExceptionClassId id) noexcept {
    return kAccessors[static_cast<int>(id)];
}

binding::PyError to_python_exception(EngineError error) {
    return binding::PyError::deferred(exception_class_accessor(exception_class_for(error)),
                                      exception_text(error));
}

}  // namespace kestrune
