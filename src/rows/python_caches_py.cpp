#include "rows/python_caches_py.h"

namespace kestrune {
namespace {
using namespace binding;

// Written only with the interpreter lock held; never released.
PyObject* g_decimal_class = nullptr;
PyObject* g_datetime_module = nullptr;
PyObject* g_date_class = nullptr;
PyObject* g_time_class = nullptr;
PyObject* g_datetime_class = nullptr;

PyResult<PyObject*> fill(PyObject*& cell, const char* module_name, const char* attribute) {
    if (cell) return cell;
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return PyError::fetch();
    Ref value = attribute ? Ref::steal(PyObject_GetAttrString(module.get(), attribute)) : std::move(module);
    if (!value) return PyError::fetch();
    // The import may let another thread run and fill the cell first: keep its value.
    if (!cell) cell = value.release();
    return cell;
}

}  // namespace

PyResult<PyObject*> decimal_class() { return fill(g_decimal_class, "decimal", "Decimal"); }

PyResult<PyObject*> datetime_module() { return fill(g_datetime_module, "datetime", nullptr); }

PyResult<PyObject*> date_class() { return fill(g_date_class, "datetime", "date"); }

PyResult<PyObject*> time_class() { return fill(g_time_class, "datetime", "time"); }

PyResult<PyObject*> datetime_class() { return fill(g_datetime_class, "datetime", "datetime"); }

}  // namespace kestrune
