// What every operation of one engine shares: its connection pool, its
// statement-length budget and its pool size, built in one blocking job.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/progress_count.h"
#include "base/secret_text.h"
#include "core/call_trace.h"
#include "core/call_watch.h"
#include "core/pool.h"
#include "errors/result.h"
#include "runtime/runtime_handle.h"

namespace kestrune {

// Learned limits on the length of generated multi-row statements, in UTF-16
// code units. Only the bulk and table writers read or change them.
struct StatementBudget {
    std::optional<uint64_t> cap;
    std::optional<uint64_t> longest_ok;
    std::optional<uint64_t> shortest_rejected;
};

// The budget behind its mutex; the writers hold the lock only while they read
// or update the three values.
class SharedBudget {
public:
    explicit SharedBudget(StatementBudget budget) noexcept : budget_(std::move(budget)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(budget_);
    }
    StatementBudget snapshot() const {
        std::lock_guard lock(mutex_);
        return budget_;
    }

private:
    mutable std::mutex mutex_;
    StatementBudget budget_;
};

// Immutable after construction. Held by the engine object, by every running
// operation and by every TableSync made from the engine; the last holder
// releases the pool (idle connections disconnected, connection string wiped).
struct EngineCore {
    std::shared_ptr<ConnectionPool> pool;
    std::shared_ptr<SharedBudget> budget;
    uint64_t pool_size = 1;  // max(options.pool_size, 1)
    // Set only on the copy one call makes of its engine's core when it has a
    // time limit or ends its statements on cancellation: the jobs of that
    // call enroll their statements there (core/call_watch.h).
    std::shared_ptr<CallWatch> watch;
    // Set only on the copy one call makes when it reports its progress: its
    // writers and readers count their rows there.
    std::shared_ptr<ProgressCount> progress;
    // Set only on the copy one call makes when its engine has call
    // listeners: its checkouts note their wait and connection there.
    std::shared_ptr<CallTrace> trace;
};

using CoreHandle = std::shared_ptr<const EngineCore>;

// The core one call works with: `core` itself without a watch or a trace,
// else a copy that shares its pool and budget and carries them.
CoreHandle watched_core(const CoreHandle& core, std::shared_ptr<CallWatch> watch,
                        std::shared_ptr<CallTrace> trace = nullptr);
// The same for a call that counts its progress in `progress` (null: `core`).
CoreHandle counted_core(const CoreHandle& core, std::shared_ptr<ProgressCount> progress);
// What the call that works with `core` counts its rows in, or null.
inline ProgressCount* progress_of(const CoreHandle& core) noexcept { return core->progress.get(); }

namespace detail {
asio::awaitable<Result<HandedOutConnection>> traced_checkout(CoreHandle core);
}

// The record of a traced call (a null `trace`: none) names the CALL of
// `schema`.`proc` with `markers` markers that it runs.
void name_call(const std::shared_ptr<CallTrace>& trace, std::string_view schema, std::string_view proc,
               std::size_t markers);

// A connection for the call that works with `core`, from its pool; a call
// with a trace notes there how long it waited and which connection it got.
inline asio::awaitable<Result<HandedOutConnection>> call_checkout(const CoreHandle& core) {
    if (!core->trace) return checkout_connection(core->pool);
    return detail::traced_checkout(core);
}

// The pool-building job, run on a blocking thread: makes sure the ODBC
// environment exists (its stored failure becomes EngineError::Connect with the
// stored text), then builds an empty pool of max(pool_size, 1) connections,
// whose checkouts wait at most `checkout_wait` for one, and a fresh budget. No
// connection is opened.
Result<CoreHandle> build_pool_task(std::optional<uint64_t> cap, SecretText connection_string,
                                   uint64_t pool_size, uint32_t login_timeout,
                                   std::chrono::steady_clock::duration checkout_wait = kCheckoutWait);

}  // namespace kestrune
