// BlockingEngine.stream and the BlockingBatchStream it returns.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell blocking_batch_stream_class;

// The `stream` entry of BlockingEngine's method table.
PyMethodDef blocking_stream_method_def();

}  // namespace kestrune
