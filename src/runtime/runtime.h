// An async runtime: an io_context driven by N worker threads (timers included)
// plus a lazily growing pool of blocking threads. The process-wide bridge
// runtime uses one worker per logical processor; each blocking engine owns a
// runtime with exactly one.
//
// Writing coroutines for g++ 12: each awaitable is made in a statement of its
// own and then awaited by name,
//     auto job = run_pooled_job(core, work);
//     auto outcome = co_await std::move(job);
// never `co_await f(Work{...})` or `co_await async_initiate(lambda, ...)`:
// g++ 12 destroys a lambda or braced temporary that sits in the same
// full-expression as a co_await twice. The coroutines of this system follow
// the rule; the places where it shapes the code refer here.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace asio {
class io_context;
}

namespace kestrune {

class BlockingPool;

struct RuntimeOptions {
    // 0: one per logical processor.
    std::size_t worker_threads = 0;
    std::size_t max_blocking_threads = 512;
    // How long an idle blocking thread waits for work before it exits.
    std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Shuts down (see shutdown()).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() noexcept;
    asio::any_io_executor executor();
    // A fresh strand of the io_context: one coroutine chain per strand keeps a
    // coroutine's handlers, its timers and cancellation emits from ever
    // running at the same time on two workers.
    asio::any_io_executor make_strand();
    BlockingPool& blocking() noexcept;
    std::size_t worker_count() const noexcept;

    // Cancels blocking jobs that have not started, waits for the running ones
    // and joins the blocking threads, then stops the io_context and joins its
    // workers. Coroutines still suspended are destroyed with the runtime.
    // Idempotent. Called from one of the runtime's own threads it cannot join
    // that thread, so it stops everything and leaves the threads and their
    // state behind instead (a leak, never a hang or a crash); the same once
    // the process has begun to exit, when its threads may never end, and in
    // a child forked after the runtime was made, which has none of them.
    void shutdown() noexcept;

    // The runtime whose worker, blocking or block_on thread calls this; null elsewhere.
    static Runtime* current() noexcept;
    // The runtime behind an executor (its io_context, a strand of it, or the
    // private context of a block_on); null for any other executor.
    static Runtime* of(const asio::any_io_executor& executor) noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Inside a coroutine: the runtime that drives it (through its executor, else
// the calling thread's runtime); null when neither names one.
asio::awaitable<Runtime*> current_runtime();

namespace detail {
// Marks the calling thread as belonging to `rt` until restored; used by
// block_on and the runtime's own threads.
Runtime* exchange_current_runtime(Runtime* rt) noexcept;
// Ties an execution context to a runtime so Runtime::of finds it.
void link_context_to_runtime(asio::io_context& ctx, Runtime* rt);
}  // namespace detail

}  // namespace kestrune
