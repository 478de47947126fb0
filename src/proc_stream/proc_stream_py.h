// Python objects of ProcStream.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell proc_stream_class;

}  // namespace kestrune
