// Python objects of BlockingProcStream.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell blocking_proc_stream_class;

}  // namespace kestrune
