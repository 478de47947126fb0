#include "runtime/runtime.h"

#include <cxxabi.h>

#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/fork.h"
#include "runtime/process_exit.h"

namespace kestrune {

namespace {

thread_local Runtime* t_current_runtime = nullptr;

// A service whose only job is to let an executor name its runtime.
class RuntimeLink final : public asio::execution_context::service {
public:
    using key_type = RuntimeLink;
    static asio::execution_context::id id;

    explicit RuntimeLink(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    RuntimeLink(asio::execution_context& ctx, Runtime* rt)
        : asio::execution_context::service(ctx), runtime(rt) {}
    void shutdown() override {}

    Runtime* runtime = nullptr;
};

asio::execution_context::id RuntimeLink::id;

std::size_t default_worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

struct Runtime::Impl {
    Impl(Runtime* owner, const RuntimeOptions& options)
        : ctx(),
          work(asio::make_work_guard(ctx)),
          blocking(options.max_blocking_threads, options.blocking_keep_alive,
                   [owner] { t_current_runtime = owner; }) {}

    // Declared first, destroyed last: cancelled blocking jobs and finished
    // waits post into it until the very end.
    asio::io_context ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    BlockingPool blocking;
    std::mutex shutdown_mutex;
    bool shut_down = false;
    ProcessStamp origin;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(this, options)) {
    detail::link_context_to_runtime(impl_->ctx, this);
    const std::size_t n = options.worker_threads == 0 ? default_worker_count() : options.worker_threads;
    impl_->workers.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            // The worker holds the state it runs, not the runtime: at exit the
            // runtime can be freed before a worker it started has begun, and
            // its state is then left for the detached workers (shutdown).
            impl_->workers.emplace_back([this, impl = impl_.get()] {
                mark_system_thread();
                t_current_runtime = this;
                for (;;) {
                    try {
                        impl->ctx.run();
                        return;
                    } catch (const abi::__forced_unwind&) {
                        // The thread is being ended (pthread_exit, e.g. by an
                        // interpreter that is shutting down): let it end.
                        throw;
                    } catch (...) {
                        // A handler threw. Coroutines report their failures
                        // through their completion, so this is a stray
                        // callback; the worker keeps serving the others.
                    }
                }
            });
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() noexcept { return impl_->ctx; }

asio::any_io_executor Runtime::executor() { return impl_->ctx.get_executor(); }

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(impl_->ctx); }

BlockingPool& Runtime::blocking() noexcept { return impl_->blocking; }

std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }

void Runtime::shutdown() noexcept {
    if (!impl_) return;
    if (!impl_->origin.here()) {
        // Made before this process was forked: its threads are the parent's,
        // which this process does not have, and any of its locks may be held
        // for good. Joining or stopping would hang: it is all left be.
        (void)impl_.release();
        return;
    }
    {
        std::lock_guard lock(impl_->shutdown_mutex);
        if (impl_->shut_down) return;
        impl_->shut_down = true;
    }
    bool on_own_thread = impl_->blocking.owns_current_thread();
    for (auto& w : impl_->workers) on_own_thread = on_own_thread || w.get_id() == std::this_thread::get_id();
    // Once the process exits, threads of ours may be parked for good
    // (process_exit.h): joining them would never end.
    if (on_own_thread || process_exiting()) {
        // Joining ourselves is impossible and destroying the io_context under
        // a running handler is undefined: stop, detach and leave it all be.
        impl_->work.reset();
        impl_->ctx.stop();
        for (auto& w : impl_->workers) w.detach();
        (void)impl_.release();
        return;
    }
    // Blocking jobs first: their completions are handed to coroutines on this
    // io_context, which still runs while they finish.
    impl_->blocking.shutdown();
    impl_->work.reset();
    impl_->ctx.stop();
    for (auto& w : impl_->workers) {
        if (w.joinable()) w.join();
    }
}

Runtime* Runtime::current() noexcept { return t_current_runtime; }

Runtime* Runtime::of(const asio::any_io_executor& executor) noexcept {
    if (!executor) return nullptr;
    auto& ctx = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    if (!asio::has_service<RuntimeLink>(ctx)) return nullptr;
    return asio::use_service<RuntimeLink>(ctx).runtime;
}

asio::awaitable<Runtime*> current_runtime() {
    auto ex = co_await asio::this_coro::executor;
    if (Runtime* rt = Runtime::of(ex)) co_return rt;
    co_return Runtime::current();
}

namespace detail {

Runtime* exchange_current_runtime(Runtime* rt) noexcept { return std::exchange(t_current_runtime, rt); }

void link_context_to_runtime(asio::io_context& ctx, Runtime* rt) { asio::make_service<RuntimeLink>(ctx, rt); }

}  // namespace detail

}  // namespace kestrune
