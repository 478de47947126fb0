/*
 * Builds an engine's shared core (its pool, statement budget and recorded pool size) in a blocking
 * job, and makes per-call copies that add a watch, trace or progress counter. The copies share the
 * same pool and budget pointers. traced_checkout wraps a pool checkout so that the call's trace
 * learns how long it waited and which connection it got.
 */
#include "engine/engine_core.h"

#include <algorithm>

#include "core/call_cursor.h"
#include "core/environment.h"

namespace kestrune {

Result<CoreHandle> build_pool_task(std::optional<uint64_t> cap, SecretText connection_string,
                                   uint64_t pool_size, uint32_t login_timeout,
                                   std::chrono::steady_clock::duration checkout_wait) {
    // The environment comes first: a stored failure means no connection could
    // ever open, so the engine is refused now rather than at every checkout.
    Result<SQLHENV> env = init_odbc_environment();
    if (!env) {
        // On this path the secret is never handed to a ConnectionManager, so it is wiped here
        // before the error returns.
        connection_string.wipe();
        return std::move(env).error();
    }
    auto core = std::make_shared<EngineCore>();
    core->pool = ConnectionPool::create(ConnectionManager(std::move(connection_string), login_timeout),
                                        pool_size, checkout_wait);
    // A fresh budget knows only the cap; the longest accepted and shortest rejected lengths start
    // empty.
    core->budget = std::make_shared<SharedBudget>(StatementBudget{cap, std::nullopt, std::nullopt});
    // A requested size of 0 is recorded as 1.
    core->pool_size = std::max<uint64_t>(pool_size, 1);
    return CoreHandle(std::move(core));
}

CoreHandle watched_core(const CoreHandle& core, std::shared_ptr<CallWatch> watch,
                        std::shared_ptr<CallTrace> trace) {
    if (!watch && !trace) return core;
    // The copy duplicates the shared_ptrs, so it shares the original's pool and budget rather than
    // getting new ones.
    auto copy = std::make_shared<EngineCore>(*core);
    copy->watch = std::move(watch);
    copy->trace = std::move(trace);
    return copy;
}

CoreHandle counted_core(const CoreHandle& core, std::shared_ptr<ProgressCount> progress) {
    if (!progress) return core;
    auto copy = std::make_shared<EngineCore>(*core);
    copy->progress = std::move(progress);
    return copy;
}

void name_call(const std::shared_ptr<CallTrace>& trace, std::string_view schema, std::string_view proc,
               std::size_t markers) {
    if (!trace) return;
    // When the statement text cannot be built, the trace is left unnamed and no error is raised.
    if (Result<std::string> text = call_statement_text(schema, proc, markers)) trace->name_statement(*text);
}

namespace detail {

asio::awaitable<Result<HandedOutConnection>> traced_checkout(CoreHandle core) {
    const auto began = CallTrace::Clock::now();
    auto checkout = checkout_connection(core->pool);
    Result<HandedOutConnection> checked_out = co_await std::move(checkout);
    // A failed checkout is reported with connection id 0, alongside the time it waited.
    core->trace->checked_out(CallTrace::Clock::now() - began,
                             checked_out ? checked_out->connection().id() : 0);
    co_return checked_out;
}

}  // namespace detail

}  // namespace kestrune
