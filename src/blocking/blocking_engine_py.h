// Python objects of BlockingEngine.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell blocking_engine_class;

}  // namespace kestrune
