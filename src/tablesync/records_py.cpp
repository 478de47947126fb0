/*
 * Turns an iterable of Python dicts into MergeRecords while the interpreter lock is held.
 * records_to_rows walks the iterator once. The first non-empty dict fixes the columns and the key
 * objects used for lookups. Every record, that one included, is then read through record_row in
 * those columns' order. Errors come back as PyError values: either ParameterErrors built here or
 * the interpreter's pending exception.
 */
#include "tablesync/records_py.h"

#include <string>
#include <vector>

#include "exceptions/exceptions_py.h"
#include "rows/params_py.h"

namespace kestrune {

using namespace binding;

namespace {

PyError record_not_dict_error() {
    return to_python_exception(EngineError::parameter("merge(): cada record debe ser un dict"));
}

PyError missing_column_error(const std::string& column) {
    return to_python_exception(
        EngineError::parameter("merge(): falta la columna " + column +
                               " en un record -- todos los records deben tener las mismas keys"));
}

// The first non-empty record's keys, as texts and as the objects to look up.
PyResult<void> record_keys_to_columns(PyObject* record, std::vector<std::string>& columns,
                                      std::vector<Ref>& keys) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record, &pos, &key, &value)) {
        PyResult<std::string> text = from_python<std::string>(key);
        if (!text) return std::move(text).error();
        columns.push_back(std::move(text).value());
        // The dict's own key objects are kept, so later lookups use exactly the keys the first
        // record held rather than strings rebuilt from the texts.
        keys.push_back(Ref::borrow(key));
    }
    return {};
}

PyResult<std::vector<ParamValue>> record_row(PyObject* record, const std::vector<std::string>& columns,
                                             const std::vector<Ref>& keys) {
    std::vector<ParamValue> row;
    row.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A null result is either a failed lookup, with an exception set, or a missing key, with
        // none set; PyErr_Occurred tells the two apart.
        PyObject* value = PyDict_GetItemWithError(record, keys[i].get());  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) return PyError::fetch();
            return missing_column_error(columns[i]);
        }
        PyResult<ParamValue> param = to_param_value(value);
        if (!param) return std::move(param).error();
        row.push_back(std::move(param).value());
    }
    return row;
}

}  // namespace

PyResult<MergeRecords> records_to_rows(PyObject* records) {
    Ref iterator = Ref::steal(PyObject_GetIter(records));
    if (!iterator) return PyError::fetch();
    MergeRecords converted;
    std::vector<Ref> keys;
    bool empty_record_seen = false;
    // PyIter_Next returns null both at the end and on error; the check after the loop separates
    // the two.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyDict_Check(item.get())) return record_not_dict_error();
        if (keys.empty()) {
            // Until a record with keys arrives, empty ones have nothing to be
            // checked against; once it has, they lack its first column.
            if (PyDict_Size(item.get()) == 0) {
                empty_record_seen = true;
                continue;
            }
            PyResult<void> named = record_keys_to_columns(item.get(), converted.columns, keys);
            if (!named) return std::move(named).error();
            // Example: {} followed by {"a": 1} fails here, naming a, because the earlier empty
            // record lacks that column.
            if (empty_record_seen) return missing_column_error(converted.columns.front());
        }
        PyResult<std::vector<ParamValue>> row = record_row(item.get(), converted.columns, keys);
        if (!row) return std::move(row).error();
        converted.rows.push_back(std::move(row).value());
    }
    if (PyErr_Occurred()) return PyError::fetch();
    return converted;
}

}  // namespace kestrune
