// The module function plan_concurrency.
#pragma once

#include "binding/binding.h"

namespace kestrune {

// Its method definition (METH_VARARGS | METH_KEYWORDS), bound to the module by the module body.
PyMethodDef* plan_concurrency_def();

}  // namespace kestrune
