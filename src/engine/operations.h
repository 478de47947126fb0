// The operation bodies of the engines: connect and the plain statements.
// They are plain coroutines that know nothing of Python: the asyncio bridge
// runs them on the bridge runtime, and the blocking engine drives the same
// bodies with block_on on its own runtime. Whatever runtime awaits a body also
// runs its blocking jobs.
//
// Writing a new operation:
//  1. Here (or in the feature's own Python-free header): a body
//       asio::awaitable<Result<T>> engine_something(CoreHandle core, <inputs>)
//     that owns its inputs and ends with a plain C++ value or the EngineError
//     itself. A body that needs one connection for one step hands a callable
//     `Result<T>(PooledConnection&)` owning the step's inputs to
//     run_pooled_job; the C++ tests drive the body with block_on through the
//     ODBC seam, no interpreter needed.
//  2. At the *_py edge: a converter `binding::PyResult<binding::Ref>(T&)` that
//     builds the Python object, and
//       start_operation(engine_something(...), converter)      (asyncio)
//     or block_on, then the converter under the lock             (blocking).
//     The bridge runs the converter once, with the interpreter lock held, on
//     the thread that finished the body, after the future was found not
//     cancelled, and turns an EngineError into its exception there.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/secret_text.h"
#include "config/engine_options.h"
#include "core/param_value.h"
#include "core/pool.h"
#include "core/statement.h"
#include "engine/engine_core.h"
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
// inputs (inside `work`). It runs the statement, frees the inputs and gives
// the connection back before its outcome is handed over; on an abnormal end
// the destructors do the same while unwinding.
template <class Work>
class PooledJob {
public:
    using Value = job_result_t<Work>;

    // `in_step`: the job runs on the thread of the call's steps, which it
    // holds for the watch to see.
    PooledJob(HandedOutConnection connection, Work work, std::shared_ptr<CallWatch> watch, bool in_step)
        : connection_(std::move(connection)),
          work_(std::move(work)),
          watch_(std::move(watch)),
          in_step_(in_step) {}

    Result<Value> operator()() {
        std::optional<Result<Value>> result;
        {
            CallWatch::StepHeld held(in_step_ ? watch_.get() : nullptr);
            // The watch lets go of the connection before it is released.
            CallWatch::Job watched(std::move(watch_), &connection_);
            result.emplace((*work_)(connection_.connection()));
            work_.reset();
        }
        release_pooled_connection(std::move(connection_));
        return std::move(*result);
    }

private:
    HandedOutConnection connection_;
    std::optional<Work> work_;
    std::shared_ptr<CallWatch> watch_;
    bool in_step_;
};

// The failure of a job that ended abnormally, as the operation reports it.
EngineError job_panic(const std::string& description);

}  // namespace detail

// Checks a connection out of the core's pool on the awaiting runtime, then
// hands it with `work` (a callable Result<T>(PooledConnection&) owning its
// inputs) to one job on that runtime's blocking pool and awaits it. A failed
// checkout (PoolTimeout, or Connect for a closed pool or a connection that
// failed to open) starts no job. A job that ends abnormally becomes Connect
// "panic: <the runtime's description>". Cancelling the awaiting coroutine
// abandons a pending checkout; a job that has started runs to its end and
// returns its connection itself, and its outcome is dropped.
//
// Where the job runs: on any blocking thread, or, for a body that awaits
// nothing but this one job, right on the blocking thread that runs the body's
// step when it is one (run_blocking_here_or_spawn). Jobs meant to run side by
// side (bulk workers) must use AnyThread.
enum class JobPlace : bool { AnyThread, HereIfFree };

template <class Work>
asio::awaitable<Result<detail::job_result_t<Work>>> run_pooled_job(CoreHandle core, Work work,
                                                                   JobPlace place = JobPlace::AnyThread) {
    using Value = detail::job_result_t<Work>;
    // Awaitables are made in statements of their own (see runtime/runtime.h).
    auto checkout = call_checkout(core);
    Result<HandedOutConnection> checked_out = co_await std::move(checkout);
    if (!checked_out) co_return std::move(checked_out).error();
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("run_pooled_job: awaited outside any runtime");
    // A watched call's job runs on the thread of the call's own steps only
    // when the call can be ended from outside them: a statement whose cancel
    // the driver refuses would otherwise keep the call there until it ends,
    // past its limit.
    const std::shared_ptr<CallWatch>& watch = core->watch;
    const bool here = place == JobPlace::HereIfFree && (!watch || watch->jobs_in_step_allowed()) &&
                      blocking_job_runs_here(*rt);
    detail::PooledJob<Work> job(std::move(checked_out).value(), std::move(work), watch, here);
    auto handle =
        here ? run_blocking_here_or_spawn(*rt, std::move(job)) : spawn_blocking(*rt, std::move(job));
    auto join = std::move(handle).join();
    auto outcome = co_await std::move(join);
    if (!outcome.ok()) co_return detail::job_panic(outcome.failure().description());
    co_return Result<Value>(std::move(outcome).value());
}

// Runs `job` (a callable returning Result<T>, owning its inputs) as one job on
// the awaiting runtime's blocking pool and awaits it. A job that ends
// abnormally becomes Connect "panic: <the runtime's description>".
// Cancelling the awaiting coroutine lets the job run to its end; its outcome
// is then dropped on the job's thread.
template <class Job>
asio::awaitable<job_value_t<Job>> run_job(Job job) {
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("run_job: awaited outside any runtime");
    auto handle = spawn_blocking(*rt, std::move(job));
    auto join = std::move(handle).join();
    auto outcome = co_await std::move(join);
    if (!outcome.ok()) co_return detail::job_panic(outcome.failure().description());
    co_return std::move(outcome).value();
}

// Builds an engine core in one job on the awaiting runtime's blocking pool
// (build_pool_task). Reads pool_size, max_statement_units, login_timeout and
// checkout_timeout.
// A job that ends abnormally becomes Connect "panic: ...".
asio::awaitable<Result<CoreHandle>> engine_connect(SecretText connection_string, EngineOptions options);

// The affected-row count of one statement (0 after SQL_NO_DATA, else what
// SQLRowCount reports, -1 included).
asio::awaitable<Result<int64_t>> engine_execute(CoreHandle core, std::string sql,
                                                std::vector<ParamValue> params);

// The fetch bodies run the statement in one job that reads every row of its
// result, whichever body asked; the connection is back in the pool when the
// job ends. Each keeps what its method returns.

// Every row.
asio::awaitable<Result<QueryResult>> engine_fetch_all(CoreHandle core, std::string sql,
                                                      std::vector<ParamValue> params);
// The columns and at most the first row.
asio::awaitable<Result<QueryResult>> engine_fetch_one(CoreHandle core, std::string sql,
                                                      std::vector<ParamValue> params);

// One value with the SQL type of its column.
struct TypedCell {
    int16_t sql_type = 0;
    CellValue cell;
};

// The first row's first value (Null when that row has no values); absent when
// there is no row or no column.
asio::awaitable<Result<std::optional<TypedCell>>> engine_fetch_value(CoreHandle core, std::string sql,
                                                                     std::vector<ParamValue> params);

// The first column's values in fetch order (Null for a row without values);
// no values at all when the result has no column.
struct FirstColumn {
    int16_t sql_type = 0;
    std::vector<CellValue> cells;
};

asio::awaitable<Result<FirstColumn>> engine_fetch_column(CoreHandle core, std::string sql,
                                                         std::vector<ParamValue> params);

}  // namespace kestrune
