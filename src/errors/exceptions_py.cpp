#include "errors/exceptions_py.h"

namespace kestrune {

namespace {

// Makes "kestrune.<name>" under `base` once; the interpreter lock serialises
// the first use, and the class lives for the process. Creating a class runs
// Python code (and may let the lock go), so another thread can fill the cell
// meanwhile: the class stored first wins and the other one is dropped.
PyObject* exception_class(PyObject*& cell, const char* dotted_name, PyObject* (*base)()) {
    if (!cell) {
        PyObject* base_class = base();
        if (!base_class) return nullptr;
        PyObject* made = PyErr_NewException(dotted_name, base_class, nullptr);
        if (!made) return nullptr;
        if (cell) Py_DECREF(made);
        else cell = made;
    }
    return cell;
}

PyObject* builtin_exception() { return PyExc_Exception; }

PyObject* g_kestrune_error = nullptr;
PyObject* g_configuration_error = nullptr;
PyObject* g_connect_error = nullptr;
PyObject* g_pool_timeout = nullptr;
PyObject* g_interface_error = nullptr;
PyObject* g_query_error = nullptr;
PyObject* g_sql_syntax_error = nullptr;
PyObject* g_integrity_error = nullptr;
PyObject* g_data_error = nullptr;
PyObject* g_operation_timeout = nullptr;
PyObject* g_parameter_error = nullptr;
PyObject* g_proc_validation_error = nullptr;
PyObject* g_bulk_failure = nullptr;
PyObject* g_merge_failure = nullptr;
PyObject* g_catalog_error = nullptr;
PyObject* g_feature_unavailable = nullptr;

}  // namespace

PyObject* kestrune_error_type() {
    return exception_class(g_kestrune_error, "kestrune.KestruneError", &builtin_exception);
}
PyObject* configuration_error_type() {
    return exception_class(g_configuration_error, "kestrune.ConfigurationError", &kestrune_error_type);
}
PyObject* connect_error_type() {
    return exception_class(g_connect_error, "kestrune.ConnectError", &kestrune_error_type);
}
PyObject* pool_timeout_type() {
    return exception_class(g_pool_timeout, "kestrune.PoolTimeout", &connect_error_type);
}
PyObject* interface_error_type() {
    return exception_class(g_interface_error, "kestrune.InterfaceError", &kestrune_error_type);
}
PyObject* query_error_type() {
    return exception_class(g_query_error, "kestrune.QueryError", &kestrune_error_type);
}
PyObject* sql_syntax_error_type() {
    return exception_class(g_sql_syntax_error, "kestrune.SqlSyntaxError", &query_error_type);
}
PyObject* integrity_error_type() {
    return exception_class(g_integrity_error, "kestrune.IntegrityError", &query_error_type);
}
PyObject* data_error_type() {
    return exception_class(g_data_error, "kestrune.DataError", &query_error_type);
}
PyObject* operation_timeout_type() {
    return exception_class(g_operation_timeout, "kestrune.OperationTimeout", &query_error_type);
}
PyObject* parameter_error_type() {
    return exception_class(g_parameter_error, "kestrune.ParameterError", &kestrune_error_type);
}
PyObject* proc_validation_error_type() {
    return exception_class(g_proc_validation_error, "kestrune.ProcValidationError", &parameter_error_type);
}
PyObject* bulk_failure_type() {
    return exception_class(g_bulk_failure, "kestrune.BulkFailure", &kestrune_error_type);
}
PyObject* merge_failure_type() {
    return exception_class(g_merge_failure, "kestrune.MergeFailure", &kestrune_error_type);
}
PyObject* catalog_error_type() {
    return exception_class(g_catalog_error, "kestrune.CatalogError", &kestrune_error_type);
}
PyObject* feature_unavailable_type() {
    return exception_class(g_feature_unavailable, "kestrune.FeatureUnavailable", &kestrune_error_type);
}

binding::PyError::ClassAccessor exception_class_accessor(ExceptionClassId id) noexcept {
    static constexpr binding::PyError::ClassAccessor kAccessors[kExceptionClassCount] = {
        &kestrune_error_type,   &configuration_error_type, &connect_error_type,   &pool_timeout_type,
        &interface_error_type,  &query_error_type,         &sql_syntax_error_type, &integrity_error_type,
        &data_error_type,       &operation_timeout_type,   &parameter_error_type, &proc_validation_error_type,
        &bulk_failure_type,     &merge_failure_type,       &catalog_error_type,   &feature_unavailable_type,
    };
    return kAccessors[static_cast<int>(id)];
}

binding::PyError to_python_exception(EngineError error) {
    return binding::PyError::deferred(exception_class_accessor(exception_class_for(error)), exception_text(error));
}

}  // namespace kestrune
