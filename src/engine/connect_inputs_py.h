// The arguments of connect and from_env, shared by both engine classes: the
// resolved connection string and the options the engine is built with.
#pragma once

#include "base/secret_text.h"
#include "binding/binding.h"
#include "config/engine_options.h"

namespace kestrune {

struct ConnectInputs {
    SecretText connection_string;
    EngineOptions options;
};

// connect(credentials, options=None). With no driver named this also lists
// the installed drivers, on the caller's thread, so its errors raise from the call.
binding::PyResult<ConnectInputs> connect_inputs(const binding::Args& args);

// from_env(client_code, environment=None, options=None). `check` runs once
// the three arguments are converted, before any variable is read; the
// temporary credentials (and their password) go as soon as the connection
// string is resolved.
binding::PyResult<ConnectInputs> from_env_inputs(const binding::Args& args,
                                                 binding::PyResult<void> (*check)());

}  // namespace kestrune
