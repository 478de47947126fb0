#include "exceptions/exceptions_py.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kestrune {

namespace {

using Id = ExceptionClassId;

// The base of each class, in registration order; KestruneError's own base is
// Python's Exception.
constexpr Id kBases[kExceptionClassCount] = {
    Id::KestruneError,     // KestruneError: not read, its base is Exception
    Id::KestruneError,     // ConfigurationError
    Id::KestruneError,     // ConnectError
    Id::ConnectError,      // PoolTimeout
    Id::KestruneError,     // InterfaceError
    Id::KestruneError,     // QueryError
    Id::QueryError,        // SqlSyntaxError
    Id::QueryError,        // IntegrityError
    Id::QueryError,        // DataError
    Id::QueryError,        // OperationTimeout
    Id::KestruneError,     // ParameterError
    Id::ParameterError,    // ProcValidationError
    Id::KestruneError,     // BulkFailure
    Id::KestruneError,     // MergeFailure
    Id::KestruneError,     // CatalogError
    Id::KestruneError,     // FeatureUnavailable
    Id::OperationTimeout,  // CallTimeout, and Python's TimeoutError besides
};

// The four classes that nothing raises share their text.
constexpr char kNamedOnly[] = "Existe para que el codigo pueda nombrarla; kestrune no la levanta.";

// The docstring of each class, in registration order.
constexpr const char* kDocs[kExceptionClassCount] = {
    // KestruneError
    "Base de todas las excepciones de kestrune.",
    // ConfigurationError
    "Configuracion invalida: faltan variables de credenciales, un DSN sin SYSTEM, UID\n"
    "o PWD, una opcion desconocida de `EngineOptions` o una variable que no es numero.",
    // ConnectError
    "No se pudo abrir una conexion (con el SQLSTATE y el mensaje del driver), o el\n"
    "engine esta cerrado.",
    // PoolTimeout
    "Ninguna conexion del pool quedo libre a tiempo: en `EngineOptions.checkout_timeout`\n"
    "segundos (30 por defecto).",
    // InterfaceError
    "Uso invalido de la interfaz: un metodo donde no puede funcionar, un objeto usado\n"
    "en un proceso hijo de un fork, el timeout de un lote de un stream.",
    // QueryError
    "El driver rechazo una sentencia; el texto lleva su SQLSTATE entre corchetes. Las\n"
    "subclases separan las clases 42, 23, 22 y los timeouts.",
    // SqlSyntaxError
    "SQLSTATE de clase 42: sintaxis, objeto o columna desconocidos, autorizacion.",
    // IntegrityError
    "SQLSTATE de clase 23: clave duplicada, NULL en una columna NOT NULL, restriccion.",
    // DataError
    "SQLSTATE de clase 22, o un valor devuelto que no se puede convertir (una fecha\n"
    "invalida, un OUT mas largo que su buffer).",
    // OperationTimeout
    "SQLSTATE HYT00 o HYT01: se agoto el tiempo de la operacion.",
    // ParameterError
    "Parametros invalidos: `params` dict o no iterable, una sentencia masiva o una\n"
    "fila que no cuadran, un record sin una columna, un procedimiento no listado.",
    // ProcValidationError
    "Valores posicionales de `call_proc_args` que no cuadran con el tipo de su\n"
    "parametro, todos en un mensaje.",
    // BulkFailure
    kNamedOnly,
    // MergeFailure
    kNamedOnly,
    // CatalogError
    kNamedOnly,
    // FeatureUnavailable
    kNamedOnly,
    // CallTimeout
    "Se agoto el `timeout` de la llamada: sus sentencias en curso recibieron\n"
    "SQLCancel. Es tambien un `TimeoutError` de Python.",
};

PyObject* g_classes[kExceptionClassCount] = {};

// QueryError.sql: the instance's own value, kept in its __dict__, or None.
constexpr char kSqlName[] = "sql";

PyObject* get_sql(PyObject*, PyObject* exception) {
    PyObject* dict = PyObject_GenericGetDict(exception, nullptr);
    if (!dict) return nullptr;
    PyObject* value = PyDict_GetItemString(dict, kSqlName);  // borrowed
    PyObject* result = Py_NewRef(value ? value : Py_None);
    Py_DECREF(dict);
    return result;
}

PyObject* set_sql(PyObject*, PyObject* args) {
    PyObject* exception = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_UnpackTuple(args, kSqlName, 2, 2, &exception, &value)) return nullptr;
    PyObject* dict = PyObject_GenericGetDict(exception, nullptr);
    if (!dict) return nullptr;
    const int stored = PyDict_SetItemString(dict, kSqlName, value);
    Py_DECREF(dict);
    if (stored < 0) return nullptr;
    return Py_NewRef(Py_None);
}

PyMethodDef kSqlGet{"sql", &get_sql, METH_O, nullptr};
PyMethodDef kSqlSet{"sql", &set_sql, METH_VARARGS, nullptr};

constexpr char kSqlDoc[] =
    "El texto SQL de la llamada que la levanto, tal como se dio pero sin los valores de\n"
    "los parametros y con las contrasenas enmascaradas; None si no la levanto una llamada.";

// {"sql": property(get_sql, set_sql, doc=...)}, the class attributes of QueryError.
binding::Ref query_error_attributes() {
    binding::Ref get = binding::Ref::steal(PyCFunction_New(&kSqlGet, nullptr));
    binding::Ref set = binding::Ref::steal(PyCFunction_New(&kSqlSet, nullptr));
    if (!get || !set) return {};
    binding::Ref property = binding::Ref::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject*>(&PyProperty_Type), "OOOs", get.get(), set.get(), Py_None, kSqlDoc));
    if (!property) return {};
    return binding::Ref::steal(Py_BuildValue("{s:O}", kSqlName, property.get()));
}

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

// True when a deferred error is of QueryError or one of its subclasses, the
// classes that name a statement in `sql`. Reads only the class table: no lock.
bool takes_statement(const binding::PyError& error) noexcept {
    const binding::PyError::ClassAccessor cls = error.deferred_class();
    if (cls == nullptr) return false;
    const auto found = std::find(kAccessors.begin(), kAccessors.end(), cls);
    if (found == kAccessors.end()) return false;
    for (auto id = static_cast<Id>(found - kAccessors.begin()); id != Id::KestruneError;
         id = kBases[static_cast<int>(id)]) {
        if (id == Id::QueryError) return true;
    }
    return false;
}

// `error` with `masked` as its statement, on name_statement's terms.
binding::PyError with_statement_text(binding::PyError error, std::string masked) {
    if (masked.empty() || error.text_attribute(kSqlName) != nullptr || !takes_statement(error)) return error;
    return std::move(error).with_text_attribute(kSqlName, std::move(masked));
}

}  // namespace

// Made once, base first (binding::exception_class_once); the interpreter lock
// serialises the first use.
PyObject* exception_type(ExceptionClassId id) {
    PyObject*& cell = g_classes[static_cast<int>(id)];
    if (cell) return cell;
    PyObject* base = id == Id::KestruneError ? PyExc_Exception : exception_type(kBases[static_cast<int>(id)]);
    if (!base) return nullptr;
    // A call's time limit is caught by `except TimeoutError` as well.
    binding::Ref bases;
    if (id == Id::CallTimeout) {
        bases = binding::Ref::steal(PyTuple_Pack(2, base, PyExc_TimeoutError));
        if (!bases) return nullptr;
        base = bases.get();
    }
    const std::string dotted_name = std::string("kestrune.") + exception_class_name(id);
    // QueryError and its subclasses name the statement of the call that
    // raised them in `sql`; None when no call did.
    binding::Ref attributes;
    if (id == Id::QueryError) {
        attributes = query_error_attributes();
        if (!attributes) return nullptr;
    }
    return binding::exception_class_once(cell, dotted_name.c_str(), kDocs[static_cast<int>(id)], base,
                                         attributes.get());
}

binding::PyError::ClassAccessor exception_class_accessor(ExceptionClassId id) noexcept {
    return kAccessors[static_cast<int>(id)];
}

binding::PyError to_python_exception(EngineError error) {
    binding::PyError raised = binding::PyError::deferred(exception_class_accessor(exception_class_for(error)),
                                                         exception_text(error));
    // A failed statement names itself, never its parameter values, with its
    // passwords masked as in the message.
    const bool names_statement =
        error.kind() == EngineError::Kind::Query || error.kind() == EngineError::Kind::CallTimeout;
    if (names_statement && !error.statement().empty())
        return std::move(raised).with_text_attribute(kSqlName, mask_passwords(error.statement()));
    return raised;
}

binding::PyError name_statement(binding::PyError error, std::string_view sql) {
    if (sql.empty()) return error;
    return with_statement_text(std::move(error), mask_passwords(sql));
}

binding::PyError name_statement_of(binding::PyError error, const binding::PyError& failure) {
    const std::string* sql = failure.text_attribute(kSqlName);
    if (sql == nullptr) return error;
    return with_statement_text(std::move(error), *sql);
}

}  // namespace kestrune
