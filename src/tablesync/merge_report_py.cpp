/*
 * Exposes MergeReport to Python as a value type with four read-only attributes, each reading one
 * field of the held report, and a repr built from merge_report_text. build_merge_report_type is
 * declared ahead so that merge_report_class can point at it. new_merge_report_object wraps a
 * report into a new instance of that type.
 */
#include "tablesync/merge_report_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_merge_report_type();
}  // namespace

ClassCell merge_report_class{"MergeReport", &build_merge_report_type};

PyResult<Ref> new_merge_report_object(MergeReport report) {
    return new_instance(merge_report_class, std::move(report));
}

namespace {

PyResult<Ref> merge_report_repr(PyObject* self) {
    // Fails when self is not an instance of this type, before any text is built.
    PyResult<Shared<MergeReport>> me = borrow_shared<MergeReport>(self, merge_report_class);
    if (!me) return std::move(me).error();
    return text_to_python(merge_report_text(**me));
}

PyGetSetDef kAttributes[] = {
    attribute<field_getter<merge_report_class, &MergeReport::rows_affected>>(
        "rows_affected", "Suma de las cuentas del driver; -1 si alguna sentencia no dio la suya."),
    attribute<field_getter<merge_report_class, &MergeReport::batches>>(
        "batches", "Sentencias MERGE o INSERT ejecutadas."),
    attribute<field_getter<merge_report_class, &MergeReport::used_merge>>(
        "used_merge", "True si se escribio con MERGE (habia clave); False si con INSERT simple."),
    attribute<field_getter<merge_report_class, &MergeReport::warning>>(
        "warning", "None, o un aviso: sin clave se hizo INSERT simple, o no habia records."),
    kAttributesEnd,
};

PyResult<Ref> build_merge_report_type() {
    return TypeSpec::for_value<MergeReport>("MergeReport")
        .doc("Resultado de `TableSync.merge` y `transfer` (y de sus formas `_sync`).")
        .attributes(kAttributes)
        .slot(Py_tp_repr, unary_slot<&merge_report_repr>())
        .build();
}

}  // namespace

}  // namespace kestrune
