// The Python class Credentials, and reading a `credentials` argument.
#pragma once

#include <cstddef>

#include "binding/binding.h"
#include "config/credentials.h"

namespace kestrune {

extern binding::ClassCell credentials_class;

// A `credentials` parameter: a Credentials object, read in place through a
// shared borrow that lasts as long as the returned holder; anything else is the
// argument error naming the parameter.
binding::PyResult<binding::Shared<Credentials>> extract_credentials(const binding::Args& args,
                                                                    std::size_t index);

// Moves a value into a new Credentials object (its secrets wiped if that fails,
// which ends abnormally).
binding::Ref new_credentials_object(Credentials value);

}  // namespace kestrune
