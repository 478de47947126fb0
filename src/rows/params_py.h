// Python values to statement parameters (lock held on the calling thread).
#pragma once

#include <string>
#include <vector>

#include "binding/binding.h"
#include "core/param_value.h"

namespace kestrune {

// One Python object as a parameter: None, bool, int (beyond 64 bits as its exact
// decimal text), Decimal, float, datetime/date/time, bytes, str; anything else is
// TypeError "tipo de parametro no soportado: {type}".
binding::PyResult<ParamValue> to_param_value(PyObject* value);

// The `params` argument of the statement methods: null (omitted) or None gives
// no parameters; a dict, anything that is not iterable, or more parameters than
// a statement takes, is a ParameterError.
binding::PyResult<std::vector<ParamValue>> check_params_argument(PyObject* params);

// The `rows` argument of the bulk methods: an iterable of iterables of values.
binding::PyResult<std::vector<std::vector<ParamValue>>> convert_rows_argument(PyObject* rows);

// "2024-03-07", "09:05:00[.001500]" and the two joined by a blank, from the
// objects' attributes.
binding::PyResult<std::string> date_to_text(PyObject* date);
binding::PyResult<std::string> time_to_text(PyObject* time);
binding::PyResult<std::string> datetime_to_text(PyObject* datetime);

}  // namespace kestrune
