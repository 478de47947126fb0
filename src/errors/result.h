// Result<T>: a value or an EngineError, returned up the call chain instead of throwing.
#pragma once

#include "base/basic_result.h"
#include "errors/engine_error.h"

namespace kestrune {

template <class T>
using Result = BasicResult<T, EngineError>;

using Status = Result<void>;

}  // namespace kestrune
