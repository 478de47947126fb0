// The Python class EngineOptions, and reading an `options` argument.
#pragma once

#include <cstddef>

#include "binding/binding.h"
#include "config/engine_options.h"

namespace kestrune {

extern binding::ClassCell engine_options_class;

// An `options=None` parameter: omitted or None gives the defaults; an
// EngineOptions object gives a field-by-field copy (read under a shared
// borrow); anything else is the argument error naming the parameter.
binding::PyResult<EngineOptions> engine_options_argument(const binding::Args& args, std::size_t index);

}  // namespace kestrune
