// One pooled connection leased for one blocking job: the checkout on the
// awaiting coroutine, the work on the runtime's blocking pool, the connection
// back in the pool when the job ends.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/pool.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"

namespace kestrune {

template <class T>
struct LeasedOutcome {
    Result<T> result;
    bool checked_out = true;  // false: `result` is the checkout's error and no job ran
};

namespace detail {

// Owns the connection and the work's inputs; the inputs go first, then the
// connection returns, then the outcome is handed over.
template <class T, class Work>
class LeasedJob {
public:
    LeasedJob(HandedOutConnection connection, Work work)
        : connection_(std::move(connection)), work_(std::move(work)) {}

    Result<T> operator()() {
        Result<T> result = (*work_)(connection_.connection());
        work_.reset();
        release_pooled_connection(std::move(connection_));
        return result;
    }

private:
    HandedOutConnection connection_;
    std::optional<Work> work_;
};

}  // namespace detail

// `work` is a callable Result<T>(PooledConnection&) owning its inputs. A
// failed checkout starts no job. A job that ends abnormally becomes
// EngineError::Connect "panic: <the runtime's description>". Cancelling the
// awaiting coroutine abandons a pending checkout; a started job runs to its
// end, returns its connection itself, and its result is dropped.
template <class T, class Work>
asio::awaitable<LeasedOutcome<T>> run_leased_job(CoreHandle core, Work work) {
    auto checkout = checkout_connection(core->pool);
    Result<HandedOutConnection> connection = co_await std::move(checkout);
    if (!connection) co_return LeasedOutcome<T>{std::move(connection).error(), false};
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("run_leased_job: awaited outside any runtime");
    auto handle =
        spawn_blocking(*rt, detail::LeasedJob<T, Work>(std::move(connection).value(), std::move(work)));
    auto join = std::move(handle).join();
    auto outcome = co_await std::move(join);
    if (!outcome.ok()) {
        co_return LeasedOutcome<T>{EngineError::connect("panic: " + outcome.failure().description()), true};
    }
    co_return LeasedOutcome<T>{std::move(outcome).value(), true};
}

}  // namespace kestrune
