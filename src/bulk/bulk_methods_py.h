// The bulk-writing methods of Db2iEngine: executebatch, batch_execute and
// parallel_execute. Their method table entries live with the engine's.
#pragma once

#include "binding/binding.h"

namespace kestrune {

PyMethodDef executebatch_method_def();
PyMethodDef batch_execute_method_def();
PyMethodDef parallel_execute_method_def();

}  // namespace kestrune
