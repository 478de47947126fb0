// The process-wide `decimal.Decimal` class and `datetime` module used by the
// value conversions: looked up on first use, kept for the life of the process.
#pragma once

#include "binding/binding.h"

namespace kestrune {

// Borrowed references; a failed lookup returns its Python error and leaves the
// cache empty, so the next use tries again. Lock held.
binding::PyResult<PyObject*> decimal_class();
binding::PyResult<PyObject*> datetime_module();
// `datetime.date`, `datetime.time` and `datetime.datetime`, read once from the
// cached module: fetching them attribute by attribute for every value of a
// large result would cost more than building the values.
binding::PyResult<PyObject*> date_class();
binding::PyResult<PyObject*> time_class();
binding::PyResult<PyObject*> datetime_class();

}  // namespace kestrune
