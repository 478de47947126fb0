// The operation bodies of Db2iEngine's connect and plain statements. They are
// plain coroutines: the asyncio bridge runs them on the bridge runtime, and
// the blocking facade drives the same bodies with block_on on its own
// runtime. Whatever runtime awaits a body also runs its blocking jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/secret_text.h"
#include "binding/binding.h"
#include "config/engine_options.h"
#include "core/param_value.h"
#include "core/pool.h"
#include "engine/engine_core.h"
#include "errors/exceptions_py.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"

namespace kestrune {

namespace detail {

// What a statement job returns: Result<T>; this names T.
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};

template <class Job>
using job_result_t = typename ResultValue<std::invoke_result_t<Job&, PooledConnection&>>::type;

// One blocking job that owns a checked-out connection and the statement's
// inputs (inside `work`). It runs the statement, frees the inputs, converts
// an error, and gives the connection back before its outcome is handed over;
// on an abnormal end the destructors do the same while unwinding. It never
// touches a Python object: the converted error is a deferred one.
template <class Work>
class PooledJob {
public:
    using Value = job_result_t<Work>;

    PooledJob(HandedOutConnection connection, Work work)
        : connection_(std::move(connection)), work_(std::move(work)) {}

    binding::PyResult<Value> operator()() {
        Result<Value> result = (*work_)(connection_.connection());
        work_.reset();
        binding::PyResult<Value> outcome = result ? binding::PyResult<Value>(std::move(result).value())
                                                  : binding::PyResult<Value>(to_python_exception(std::move(result).error()));
        release_pooled_connection(std::move(connection_));
        return outcome;
    }

private:
    HandedOutConnection connection_;
    std::optional<Work> work_;
};

}  // namespace detail

// Checks a connection out of the core's pool on the awaiting runtime, then
// hands it with `work` (a callable Result<T>(PooledConnection&) owning its
// inputs) to one job on that runtime's blocking pool and awaits it. A failed
// checkout starts no job. A job that ends abnormally becomes ConnectError
// "panic: <the runtime's description>". Cancelling the awaiting coroutine
// abandons a pending checkout; a job that has started runs to its end and
// returns its connection itself, and its outcome is dropped.
template <class Work>
asio::awaitable<binding::PyResult<detail::job_result_t<Work>>> run_pooled_job(CoreHandle core, Work work) {
    using Value = detail::job_result_t<Work>;
    // Each awaitable is made in a statement of its own: g++ 12 destroys a
    // temporary inside a co_await full-expression twice.
    auto checkout = checkout_connection(core->pool);
    Result<HandedOutConnection> checked_out = co_await std::move(checkout);
    if (!checked_out) co_return to_python_exception(std::move(checked_out).error());
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("run_pooled_job: awaited outside any runtime");
    auto handle = spawn_blocking(*rt, detail::PooledJob<Work>(std::move(checked_out).value(), std::move(work)));
    auto join = std::move(handle).join();
    auto outcome = co_await std::move(join);
    if (!outcome.ok()) {
        co_return to_python_exception(EngineError::connect("panic: " + outcome.failure().description()));
    }
    co_return binding::PyResult<Value>(std::move(outcome).value());
}

// Builds an engine core in one job on the awaiting runtime's blocking pool
// (build_pool_task). Reads pool_size, max_statement_units and login_timeout.
// A job that ends abnormally becomes ConnectError "panic: ...".
asio::awaitable<binding::PyResult<CoreHandle>> engine_connect(SecretText connection_string, EngineOptions options);

// The affected-row count of one statement (0 after SQL_NO_DATA, else what
// SQLRowCount reports, -1 included).
asio::awaitable<binding::PyResult<int64_t>> engine_execute(CoreHandle core, std::string sql,
                                                           std::vector<ParamValue> params);

// Every row of the statement's result is fetched in one job; the connection
// is back in the pool before the Python objects are built, under the
// interpreter lock on the thread that polls the body, with the options'
// decimal_mode and strip_char_padding.
// fetch_all: a list of row dicts. fetch_one: the first row dict, or None.
// fetch_value: the first row's first value, or None. fetch_column: a list of
// the first column's values.
asio::awaitable<binding::PyResult<binding::Ref>> engine_fetch_all(CoreHandle core, EngineOptions options,
                                                                  std::string sql, std::vector<ParamValue> params);
asio::awaitable<binding::PyResult<binding::Ref>> engine_fetch_one(CoreHandle core, EngineOptions options,
                                                                  std::string sql, std::vector<ParamValue> params);
asio::awaitable<binding::PyResult<binding::Ref>> engine_fetch_value(CoreHandle core, EngineOptions options,
                                                                    std::string sql, std::vector<ParamValue> params);
asio::awaitable<binding::PyResult<binding::Ref>> engine_fetch_column(CoreHandle core, EngineOptions options,
                                                                     std::string sql, std::vector<ParamValue> params);

}  // namespace kestrune
