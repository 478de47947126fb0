// The `progress` argument of the long calls: a callable that is told, on the
// caller's thread, how many rows the call has done so far and its total (or
// None when it is not known), at most once every kProgressPeriod while the
// call runs and once more at its end.
//
// The call's writers and readers count their rows in a ProgressCount
// (base/progress_count.h) without touching Python; what reads the count and
// calls the callable lives here. A blocking call reads it from its wait's poll
// between slices (engine/wait_unlocked_py.h), on the thread that waits; an
// asynchronous one asks its loop, through call_soon_threadsafe, to read it on
// the loop's thread. Neither holds any lock of ours while the callable runs.
//
// An exception raised by the callable stops the call as its time limit does:
// the statements under way end, what was written stays written, and the call
// raises that exception.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/progress_count.h"
#include "binding/binding.h"
#include "engine/call_limit.h"
#include "exceptions/exceptions_py.h"
#include "runtime/wait_interrupt.h"

namespace kestrune {

inline constexpr std::chrono::milliseconds kProgressPeriod{200};

// The sentence on `progress` that the docstrings of its methods share (no
// newline at its end).
inline constexpr char kProgressDoc[] =
    "Con `progress`, llama a `progress(hechas, total)` con las filas hechas y el total (None si\n"
    "no se sabe) en el hilo que llama (el del loop en Db2iEngine), como mucho cada 0,2 s y al\n"
    "final con el total; una excepcion suya para la llamada como su tiempo limite y se levanta.";

class ProgressReport : public std::enable_shared_from_this<ProgressReport> {
public:
    // Lock held. `loop` is the running loop of an asynchronous call, null for
    // a blocking one.
    ProgressReport(binding::Ref callback, binding::Ref loop);
    ~ProgressReport();

    const std::shared_ptr<ProgressCount>& count() const noexcept { return count_; }
    const std::shared_ptr<WaitInterrupt>& stopper() const noexcept { return stopper_; }

    // Lock held, on the caller's thread. Calls the callable when the count
    // has moved and kProgressPeriod has passed since its last call (`last`:
    // in any case, with the total, or the count when none is known). The
    // exception it raised stops the call and is kept for take_raised; after
    // one, nothing more is called.
    void report(bool last);
    // Lock not held: report(false) with the lock taken for the moment; the
    // exception the callable raised, if it did now.
    std::optional<binding::PyError> report_unlocked();
    // Any thread: the exception the callable raised, taken once.
    std::optional<binding::PyError> take_raised();

    // An asynchronous call's side, on the runtime, lock not held. Asks the
    // loop for a report when the count has moved since the last one asked.
    void ask_loop();
    // Asks the loop for the last report and waits for it (not at all when the
    // loop can no longer run it).
    asio::awaitable<void> ask_loop_last();

    // Lock held. For the cyclic GC of an object that keeps the report: the
    // callable, and the report without it (it calls nothing any more).
    int traverse(visitproc visit, void* arg) const { return binding::visit_refs(visit, arg, callback_); }
    void clear() noexcept {
        stopped_ = true;
        callback_.reset();
    }

    // The blocking call's report on this thread (null outside a ProgressScope).
    static ProgressReport* current() noexcept;

private:
    std::shared_ptr<ProgressCount> count_ = std::make_shared<ProgressCount>();
    std::shared_ptr<WaitInterrupt> stopper_ = std::make_shared<WaitInterrupt>();
    binding::Ref callback_;
    binding::Ref loop_;
    std::chrono::steady_clock::time_point last_call_;
    uint64_t last_done_ = 0;
    std::atomic<uint64_t> last_asked_{~uint64_t{0}};
    std::mutex raised_mutex_;
    std::optional<binding::PyError> raised_;
    bool stopped_ = false;  // lock held
};

using SharedProgress = std::shared_ptr<ProgressReport>;

// Lock held. The `progress` argument at `index`: omitted or None is null; a
// callable makes the call's report (with the running loop when `on_loop`);
// anything else is TypeError.
binding::PyResult<SharedProgress> progress_argument(const binding::Args& args, std::size_t index,
                                                    bool on_loop);

// The limit of a call that reports its progress: one that a raising callable
// can stop (a watch, and the report's stopper), named for `method`.
CallLimit progress_limit(CallLimit limit, const SharedProgress& progress, std::string_view method);
// The core the call counts its rows in (engine/engine_core.h).
CoreHandle progress_core(const CoreHandle& core, const SharedProgress& progress);

// Makes `progress` the report of the blocking wait that runs on this thread
// within the scope.
class ProgressScope {
public:
    explicit ProgressScope(ProgressReport* progress) noexcept;
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    ProgressReport* outer_;
};

namespace detail {

// Asks the loop for a report every kProgressPeriod until `running` is cleared.
asio::awaitable<void> pump_progress(SharedProgress progress, std::shared_ptr<std::atomic<bool>> running);

struct PumpGuard {
    std::shared_ptr<std::atomic<bool>> running;
    ~PumpGuard() { running->store(false, std::memory_order_relaxed); }
};

template <class T>
binding::PyResult<T> as_py_result(Result<T> result) {
    if (!result) return to_python_exception(std::move(result).error());
    return std::move(result).value();
}
template <class T>
binding::PyResult<T> as_py_result(binding::PyResult<T> result) {
    return result;
}

}  // namespace detail

namespace detail {

template <class T, class Outcome>
asio::awaitable<binding::PyResult<T>> reported_body(asio::awaitable<Outcome> body, SharedProgress progress) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(co_await asio::this_coro::executor, pump_progress(progress, running), asio::detached);
    std::optional<binding::PyResult<T>> outcome;
    {
        PumpGuard guard{running};
        outcome.emplace(as_py_result(co_await std::move(body)));
    }
    if (std::optional<binding::PyError> raised = progress->take_raised()) co_return std::move(*raised);
    if (*outcome) {
        co_await progress->ask_loop_last();
        if (std::optional<binding::PyError> raised = progress->take_raised()) co_return std::move(*raised);
    }
    co_return std::move(*outcome);
}

}  // namespace detail

// An asynchronous call's body with its reports to the loop: the last one is
// made before the call delivers, and a callable's exception is its outcome.
template <class T>
asio::awaitable<binding::PyResult<T>> reported(asio::awaitable<Result<T>> body, SharedProgress progress) {
    return detail::reported_body<T>(std::move(body), std::move(progress));
}
template <class T>
asio::awaitable<binding::PyResult<T>> reported(asio::awaitable<binding::PyResult<T>> body,
                                               SharedProgress progress) {
    return detail::reported_body<T>(std::move(body), std::move(progress));
}

// Runs a body as Face::run does, reporting to `progress` when there is one:
// through the wait's poll for the blocking face, through the loop for the
// asynchronous one.
template <class Face, class Body, class... Convert>
binding::PyResult<binding::Ref> run_reported(const typename Face::Value& engine,
                                             const SharedProgress& progress, Body body, Convert... convert) {
    if (!progress) return Face::run(engine, std::move(body), std::move(convert)...);
    if constexpr (Face::kOnEventLoop) {
        return Face::run(engine, reported(std::move(body), progress), std::move(convert)...);
    } else {
        ProgressScope scope(progress.get());
        return Face::run(engine, std::move(body), std::move(convert)...);
    }
}

}  // namespace kestrune
