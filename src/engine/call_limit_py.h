// The `timeout` argument of a call, the limit it makes with the engine's
// cancel_statements, and bounded() for bodies that speak PyResult.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/binding.h"
#include "bridge/call_events_py.h"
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
inline std::string method_name(std::string_view method) { return std::string(method); }

// `limit` with the call's trace when the engine has `listeners`.
template <class Method>
binding::PyResult<CallLimit> with_trace(const CallListeners& listeners, binding::PyResult<CallLimit> limit,
                                        const Method& method) {
    if (limit && listeners.any()) limit->trace = listeners.start_call(method_name(method));
    return limit;
}

namespace detail {

// detail::traced (engine/call_limit.h) for a body that speaks Python errors:
// the SQLSTATE of its failure is read from the exception where the call is
// reported.
template <class T>
asio::awaitable<binding::PyResult<T>> traced(asio::awaitable<binding::PyResult<T>> body,
                                             std::shared_ptr<CallTrace> trace) {
    CallTraceSlot::offer(trace);
    binding::PyResult<T> result = co_await std::move(body);
    trace->ended(result ? rows_of(result.value()) : std::nullopt, {});
    co_return result;
}

// detail::naming_failures (engine/call_limit.h) for a body that speaks
// Python errors: its query errors and its time limit name `sql` when they
// name no statement of their own.
template <class T>
asio::awaitable<binding::PyResult<T>> naming_failures(asio::awaitable<binding::PyResult<T>> body,
                                                      std::string sql) {
    binding::PyResult<T> result = co_await std::move(body);
    if (!result) co_return name_statement(std::move(result).error(), sql);
    co_return result;
}

// The error of a call whose limit expired, naming the statement the body's
// failure named (a CALL the cancel stopped).
template <class T>
binding::PyResult<T> expired_py(const EngineError& error,
                                const std::optional<binding::PyResult<T>>& outcome) {
    binding::PyError raised = to_python_exception(error);
    if (outcome && !*outcome) return name_statement_of(std::move(raised), outcome->error());
    return raised;
}

}  // namespace detail

// bounded (engine/call_limit.h) for a body that speaks Python errors: its
// failures are exceptions already, and are named the same.
template <class T>
asio::awaitable<binding::PyResult<T>> bounded(asio::awaitable<binding::PyResult<T>> body, CallLimit limit) {
    std::shared_ptr<CallTrace> trace = std::move(limit.trace);
    std::string statement = std::move(limit.statement);
    if (limit.active()) body = run_limited(std::move(body), std::move(limit), &detail::expired_py<T>);
    if (!statement.empty()) body = detail::naming_failures(std::move(body), std::move(statement));
    if (trace) return detail::traced(std::move(body), std::move(trace));
    return body;
}

}  // namespace kestrune
