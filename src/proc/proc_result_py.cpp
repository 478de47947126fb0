#include "proc/proc_result_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_proc_result_type();
}  // namespace

ClassCell proc_result_class{"ProcResult", &build_proc_result_type};

PyResult<Ref> new_proc_result_object(ProcResultValue value) {
    return new_instance(proc_result_class, std::move(value));
}

namespace {

// The contents are never printed: they can be large and hold anything.
PyResult<Ref> proc_result_repr(PyObject* self) {
    PyResult<Shared<ProcResultValue>> me = borrow_shared<ProcResultValue>(self, proc_result_class);
    if (!me) return std::move(me).error();
    return text_to_python("ProcResult(result_sets=[...], out_params={...})");
}

// The stored objects themselves: every read returns the same list and dict.
PyGetSetDef kAttributes[] = {
    attribute<field_getter<proc_result_class, &ProcResultValue::result_sets>>(
        "result_sets", "Una lista de filas (dicts) por result set que abrio el procedimiento, en orden."),
    attribute<field_getter<proc_result_class, &ProcResultValue::out_params>>(
        "out_params", "Dict de los valores OUT e INOUT por nombre de parametro (NULL es None)."),
    kAttributesEnd,
};

PyResult<Ref> build_proc_result_type() {
    return TypeSpec::for_value<ProcResultValue>("ProcResult")
        .doc("Resultado de `call_proc` y `call_proc_args`: sus result sets y sus OUT.")
        .attributes(kAttributes)
        .slot(Py_tp_repr, unary_slot<&proc_result_repr>())
        .build();
}

}  // namespace

}  // namespace kestrune
