// Merge records (Python dicts) as rows of parameters, converted on the
// caller's thread so the writing never touches a Python object.
#pragma once

#include "binding/binding.h"
#include "tablesync/merge_operation.h"

namespace kestrune {

// Any iterable of dicts. The columns are the keys (all str) of the first
// non-empty record, in its order; every record must hold each of them (by
// ordinary dict lookup, so case counts; extra keys are ignored), which also
// refuses empty records among non-empty ones. Records that are all empty, or
// none at all, give no columns. A record that is not a dict, or lacks a
// column, is a ParameterError; the interpreter's own errors (not iterable, a
// failing iterator or lookup) and the TypeError of an unsupported value pass
// unchanged. Lock held.
binding::PyResult<MergeRecords> records_to_rows(PyObject* records);

}  // namespace kestrune
