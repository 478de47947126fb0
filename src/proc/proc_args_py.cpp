/*
 * Turns the caller's procedure arguments into bind values, one OptionalParam per catalog parameter
 * in catalog order, and turns returned OUT values back into a Python dict. Named arguments are
 * looked up by parameter name in a dict, with a second try without a leading '@'. Positional
 * arguments come from a list or tuple whose length must equal the catalog's. Their values are
 * checked with check_argument_text, and every failure is gathered into one ProcValidationError.
 * bind_call_arguments chooses between the two paths.
 */
#include "proc/proc_args_py.h"

#include "exceptions/exceptions_py.h"
#include "proc/proc_args.h"
#include "rows/params_py.h"
#include "rows/values_py.h"

namespace kestrune {

using namespace binding;

namespace {

constexpr const char* kPositionalShape =
    "call_proc_args: params debe ser una secuencia posicional (list/tuple) u None; use call_proc con un dict "
    "si "
    "quiere pasar parametros por nombre";

// The plain dict lookup: a subclass's own item access plays no part.
PyResult<std::optional<ParamValue>> lookup_named_value(PyObject* params, std::string_view name) {
    // With no dict (params was None), every parameter gets an empty slot and no error.
    if (params == nullptr) return std::optional<ParamValue>();
    PyResult<Ref> key = text_to_python(name);
    if (!key) return std::move(key).error();
    // The lookup returns null both for a missing key and for a raised error; PyErr_Occurred tells
    // the two apart.
    PyObject* found = PyDict_GetItemWithError(params, key.value().get());
    if (found == nullptr) {
        if (PyErr_Occurred()) return PyError::fetch();
        return std::optional<ParamValue>();
    }
    Ref value = Ref::borrow(found);  // the dict may drop it while the value converts
    PyResult<ParamValue> converted = to_param_value(value.get());
    if (!converted) return std::move(converted).error();
    return std::optional<ParamValue>(std::move(converted).value());
}

}  // namespace

PyResult<std::vector<OptionalParam>> bind_named_args(PyObject* params, std::span<const ProcParam> catalog) {
    std::vector<OptionalParam> values;
    values.reserve(catalog.size());
    for (const ProcParam& param : catalog) {
        auto value = lookup_named_value(params, param.name);
        if (!value) return std::move(value).error();
        // The second try happens only when the exact name is absent. Example: catalog name "@ID"
        // also finds key "ID", but a key "@ID" wins when both are present.
        if (!*value && !param.name.empty() && param.name.front() == '@') {
            value = lookup_named_value(params, std::string_view(param.name).substr(1));
            if (!value) return std::move(value).error();
        }
        values.push_back(std::move(value).value());
    }
    return values;
}

PyError proc_params_dict_error() {
    return to_python_exception(
        EngineError::parameter("call_proc: params debe ser un dict {nombre: valor} (o None)"));
}

PyResult<std::vector<Ref>> positional_params_argument(PyObject* params) {
    std::vector<Ref> items;
    if (params == nullptr || params == Py_None) return items;
    // Other iterables, such as generators or dicts, are refused, and the message points to
    // call_proc for named use.
    if (!PyList_Check(params) && !PyTuple_Check(params)) {
        return to_python_exception(EngineError::parameter(kPositionalShape));
    }
    const Py_ssize_t n = PySequence_Size(params);
    // A negative size means a Python error is already set.
    if (n < 0) return PyError::fetch();
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PySequence_GetItem returns a new reference, so each item stays alive in `items` even if
        // the caller later changes the sequence.
        PyResult<Ref> item = checked(PySequence_GetItem(params, i));
        if (!item) return std::move(item).error();
        items.push_back(std::move(item).value());
    }
    return items;
}

PyResult<std::vector<OptionalParam>> validate_positional_args(std::span<const Ref> items,
                                                              std::span<const ProcParam> catalog,
                                                              std::string_view schema,
                                                              std::string_view proc) {
    // The count is checked before any value converts, and OUT parameters need a slot too. Example:
    // a catalog of 3 with 2 items gives "espera 3 parametro(s) ... se recibieron 2".
    if (items.size() != catalog.size()) {
        return to_python_exception(EngineError::parameter(
            "call_proc_args: " + std::string(schema) + "." + std::string(proc) + " espera " +
            std::to_string(catalog.size()) + " parametro(s) (en orden ordinal), se recibieron " +
            std::to_string(items.size())));
    }
    std::vector<OptionalParam> values;
    values.reserve(catalog.size());
    std::vector<ArgFailure> failures;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const ProcParam& param = catalog[i];
        // None leaves the slot empty without conversion or check.
        if (items[i].get() == Py_None) {
            values.emplace_back();
            continue;
        }
        PyResult<ParamValue> converted = to_param_value(items[i].get());
        // A conversion error stops at once, unlike check failures, which are gathered.
        if (!converted) return std::move(converted).error();
        // An OUT parameter's value is converted but not kept, and its slot stays empty. The same
        // holds for a value that converts to null.
        if (param.direction == kParamOut || converted->is_null()) {
            values.emplace_back();
            continue;
        }
        // A value with no text form is checked as an empty string, which for example fails
        // Integer, Bit and Date checks.
        std::string text = param_to_text(*converted).value_or(std::string());
        if (std::optional<std::string> message = check_argument_text(param, text)) {
            failures.push_back(
                ArgFailure{param.name, type_label(param), std::move(text), std::move(*message), i});
        }
        // A rejected value is still pushed, but the whole vector is discarded when any check
        // failed.
        values.emplace_back(std::move(converted).value());
    }
    // All rejections travel in one exception; for example, two bad values give "2 parametro(s)
    // invalido(s)".
    if (!failures.empty()) {
        return PyError::deferred(exception_class_accessor(ExceptionClassId::ProcValidationError),
                                 validation_message(failures, schema, proc));
    }
    return values;
}

PyResult<std::vector<OptionalParam>> positional_call_args(PyObject* params,
                                                          std::span<const ProcParam> catalog,
                                                          std::string_view schema, std::string_view proc) {
    PyResult<std::vector<Ref>> items = positional_params_argument(params);
    if (!items) return std::move(items).error();
    return validate_positional_args(items.value(), catalog, schema, proc);
}

PyResult<std::vector<OptionalParam>> bind_call_arguments(PyObject* params, bool positional,
                                                         std::span<const ProcParam> catalog,
                                                         std::string_view schema, std::string_view proc) {
    if (positional) return positional_call_args(params, catalog, schema, proc);
    // None in named style gives every parameter an empty slot.
    if (params == nullptr || params == Py_None) return bind_named_args(nullptr, catalog);
    if (!PyDict_Check(params)) return proc_params_dict_error();
    return bind_named_args(params, catalog);
}

PyResult<Ref> out_params_dict(std::span<const ProcParam> catalog, std::span<const OutValue> values,
                              bool strip_char_padding, std::string_view decimal_mode) {
    PyResult<Ref> dict = checked(PyDict_New());
    if (!dict) return dict;
    for (const OutValue& out : values) {
        // Stands in when an OUT value's position lies beyond the catalog, so the name and data
        // type used are those of a default-constructed parameter.
        static const ProcParam kUnknown;
        // OUT positions index the catalog in the same ordinal order as the bound values.
        const ProcParam& param = out.position < catalog.size() ? catalog[out.position] : kUnknown;
        PyResult<Ref> key = text_to_python(param.name);
        if (!key) return std::move(key).error();
        PyResult<Ref> value = value_to_python(param.data_type, out.value, strip_char_padding, decimal_mode);
        if (!value) return std::move(value).error();
        // Two OUT values with the same name keep only the later one.
        if (PyDict_SetItem(dict.value().get(), key.value().get(), value.value().get()) < 0)
            return PyError::fetch();
    }
    return dict;
}

}  // namespace kestrune
