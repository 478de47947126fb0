// Python objects of BatchStream.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell batch_stream_class;

}  // namespace kestrune
