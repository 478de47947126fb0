// The module function load_dotenv.
#pragma once

#include "binding/binding.h"

namespace kestrune {

// Its method definition (METH_VARARGS | METH_KEYWORDS), bound to the module by the module body.
PyMethodDef* load_dotenv_def();

}  // namespace kestrune
