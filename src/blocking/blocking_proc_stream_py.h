// BlockingEngine.call_proc_stream / call_proc_args_stream and the
// BlockingProcStream they return.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell blocking_proc_stream_class;

// The entries of BlockingEngine's method table.
PyMethodDef blocking_call_proc_stream_method_def();
PyMethodDef blocking_call_proc_args_stream_method_def();

}  // namespace kestrune
