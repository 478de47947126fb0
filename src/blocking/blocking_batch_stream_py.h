// Python objects of BlockingBatchStream.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell blocking_batch_stream_class;

}  // namespace kestrune
