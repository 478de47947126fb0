// The `timeout` argument of a call, the limit it makes with the engine's
// cancel_statements, and bounded() for bodies that speak PyResult.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/binding.h"
#include "engine/call_limit.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

// Lock held. Omitted or None: the engine's call_timeout, `default_seconds`
// (none when that is unset: no limit). Otherwise an int or a float, finite
// and above 0, in seconds: TypeError for another type, ParameterError
// "{method}: timeout debe ser un numero de segundos mayor que 0, o None" for
// another value (an int too large for a double among them).
binding::PyResult<CallLimit> call_limit_argument(const binding::Args& args, std::size_t index,
                                                 std::string_view method, bool cancel_statements,
                                                 std::optional<double> default_seconds = std::nullopt);
// The same, naming the method after its signature ("Db2iEngine.fetch_all()": "fetch_all").
binding::PyResult<CallLimit> call_limit_argument(const binding::Args& args, std::size_t index,
                                                 const binding::Signature& signature, bool cancel_statements,
                                                 std::optional<double> default_seconds = std::nullopt);

// The limit of a blocking call: as call_limit_argument without
// cancel_statements (no task awaits it), and a watch also without a limit
// when its wait runs the signal handlers (waits_see_signals), so that a
// handler that raises can end its statements.
binding::PyResult<CallLimit> blocking_call_limit_argument(const binding::Args& args, std::size_t index,
                                                          std::string_view method,
                                                          std::optional<double> default_seconds);
binding::PyResult<CallLimit> blocking_call_limit_argument(const binding::Args& args, std::size_t index,
                                                          const binding::Signature& signature,
                                                          std::optional<double> default_seconds);

// "fetch_all" of "Db2iEngine.fetch_all()": how a limit's error names its call.
std::string method_name(const binding::Signature& signature);

template <class T>
asio::awaitable<binding::PyResult<T>> bounded(asio::awaitable<binding::PyResult<T>> body, CallLimit limit) {
    if (!limit.active()) return body;
    return run_limited(std::move(body), std::move(limit), [](const EngineError& error) {
        return binding::PyResult<T>(to_python_exception(error));
    });
}

}  // namespace kestrune
