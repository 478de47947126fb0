// The bulk-writing methods of both engine classes: executebatch, batch_execute
// and parallel_execute. Their method table entries live with the engines'.
#pragma once

#include "binding/binding.h"

namespace kestrune {

PyMethodDef executebatch_method_def();
PyMethodDef batch_execute_method_def();
PyMethodDef parallel_execute_method_def();

PyMethodDef blocking_executebatch_method_def();
PyMethodDef blocking_batch_execute_method_def();
PyMethodDef blocking_parallel_execute_method_def();

}  // namespace kestrune
