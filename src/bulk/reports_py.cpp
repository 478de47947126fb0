/*
 * Exposes BulkReport, TaskFailure and ParallelReport as Python types. Each ClassCell pairs a type
 * name with the function that builds its type. The new_*_object functions move a C++ value into an
 * instance of that cell, and the getters and repr slots read the value back through a shared
 * borrow of self. Each builder combines a doc string, an attribute table and a repr slot.
 * ParallelReport's failures getter makes its items with new_task_failure_object, so they are
 * ordinary TaskFailure objects.
 */
#include "bulk/reports_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead because the ClassCell definitions below take these functions' addresses before
// their bodies appear.
PyResult<Ref> build_bulk_report_type();
PyResult<Ref> build_task_failure_type();
PyResult<Ref> build_parallel_report_type();
}  // namespace

ClassCell bulk_report_class{"BulkReport", &build_bulk_report_type};
ClassCell task_failure_class{"TaskFailure", &build_task_failure_type};
ClassCell parallel_report_class{"ParallelReport", &build_parallel_report_type};

PyResult<Ref> new_bulk_report_object(BulkReport report) {
    return new_instance(bulk_report_class, std::move(report));
}

PyResult<Ref> new_task_failure_object(TaskFailure failure) {
    return new_instance(task_failure_class, std::move(failure));
}

PyResult<Ref> new_parallel_report_object(ParallelReport report) {
    return new_instance(parallel_report_class, std::move(report));
}

namespace {

// Text forms and getters: each holds a shared borrow of self while it reads.
template <class T, ClassCell& Cell, std::string (*Text)(const T&)>
PyResult<Ref> report_repr(PyObject* self) {
    // A failed borrow returns its error. Otherwise Text formats the value while the borrow is
    // held.
    PyResult<Shared<T>> me = borrow_shared<T>(self, Cell);
    if (!me) return std::move(me).error();
    return text_to_python(Text(**me));
}

PyResult<Ref> task_failure_index(PyObject* self) {
    PyResult<Shared<TaskFailure>> me = borrow_shared<TaskFailure>(self, task_failure_class);
    if (!me) return std::move(me).error();
    // The index goes through the unsigned 64-bit conversion, so values above the signed range keep
    // their value.
    return expect_object(PyLong_FromUnsignedLongLong((*me)->index()), "attribute value");
}

PyResult<Ref> task_failure_error(PyObject* self) {
    PyResult<Shared<TaskFailure>> me = borrow_shared<TaskFailure>(self, task_failure_class);
    if (!me) return std::move(me).error();
    const std::string& text = (*me)->error();
    // The "replace" handler turns invalid UTF-8 bytes into U+FFFD instead of raising.
    return expect_object(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"),
                         "attribute value");
}

// A new list of new TaskFailure objects on every read: changes to the list or
// its items never reach the report.
PyResult<Ref> parallel_report_failures(PyObject* self) {
    PyResult<Shared<ParallelReport>> me = borrow_shared<ParallelReport>(self, parallel_report_class);
    if (!me) return std::move(me).error();
    // A copy, because new_task_failure_object takes each failure by value and it is moved in; the
    // report keeps its own vector untouched.
    std::vector<TaskFailure> copies = (*me)->failures;
    PyResult<Ref> list = checked(PyList_New(static_cast<Py_ssize_t>(copies.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        PyResult<Ref> item = new_task_failure_object(std::move(copies[i]));
        if (!item) return std::move(item).error();
        PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release());  // steals the item
    }
    return list;
}

// CPython reads a PyGetSetDef array up to its terminating entry, so kAttributesEnd must stay last
// in each table.
PyGetSetDef kBulkReportAttributes[] = {
    attribute<field_getter<bulk_report_class, &BulkReport::rows_affected>>(
        "rows_affected",
        "Filas escritas segun las cuentas del driver; -1 si alguna sentencia no dio la suya."),
    attribute<field_getter<bulk_report_class, &BulkReport::batches>>("batches",
                                                                     "Numero de sentencias ejecutadas."),
    kAttributesEnd,
};

PyGetSetDef kTaskFailureAttributes[] = {
    attribute<&task_failure_index>("index",
                                   "En `batch_execute`, la posicion en `rows` de la primera fila del lote\n"
                                   "fallido; en `parallel_execute`, la de la tarea en `tasks`."),
    attribute<&task_failure_error>("error", "El texto del error, como lo mostraria su excepcion."),
    kAttributesEnd,
};

PyGetSetDef kParallelReportAttributes[] = {
    attribute<field_getter<parallel_report_class, &ParallelReport::rows_affected>>(
        "rows_affected",
        "Filas escritas por los lotes o tareas sin error; -1 si alguna sentencia no dio su cuenta."),
    attribute<&parallel_report_failures>(
        "failures", "Lista nueva de `TaskFailure` en cada lectura: uno por lote o tarea que fallo."),
    kAttributesEnd,
};

// The repr slot runs report_repr with bulk_report_text, so a report of 10 rows in 1 statement
// shows as "BulkReport(rows_affected=10, batches=1)".
PyResult<Ref> build_bulk_report_type() {
    return TypeSpec::for_value<BulkReport>("BulkReport")
        .doc("Resultado de `executebatch`: filas escritas y sentencias ejecutadas.")
        .attributes(kBulkReportAttributes)
        .slot(Py_tp_repr, unary_slot<&report_repr<BulkReport, bulk_report_class, &bulk_report_text>>())
        .build();
}

PyResult<Ref> build_task_failure_type() {
    return TypeSpec::for_value<TaskFailure>("TaskFailure")
        .doc("Un lote de `batch_execute` o una tarea de `parallel_execute` que fallo.")
        .attributes(kTaskFailureAttributes)
        .slot(Py_tp_repr, unary_slot<&report_repr<TaskFailure, task_failure_class, &task_failure_text>>())
        .build();
}

PyResult<Ref> build_parallel_report_type() {
    return TypeSpec::for_value<ParallelReport>("ParallelReport")
        .doc("Resultado de `batch_execute` y `parallel_execute`: filas escritas y fallos.")
        .attributes(kParallelReportAttributes)
        .slot(Py_tp_repr,
              unary_slot<&report_repr<ParallelReport, parallel_report_class, &parallel_report_text>>())
        .build();
}

}  // namespace

}  // namespace kestrune
