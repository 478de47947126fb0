// Blocking jobs with join handles: spawn_blocking queues a callable on a
// runtime's blocking pool at once and returns a handle whose join() a
// coroutine awaits. A job that has started always runs to its end; a wait
// that is cancelled or a handle that is dropped only gives up the result,
// which is then destroyed unread on the job's thread.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/blocking_pool.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace kestrune {

// How a job ended abnormally: an exception escaped it, or it was cancelled
// before it ran (its runtime shut down first).
struct JobFailure {
    enum class Reason : uint8_t { Panicked, Cancelled };

    uint64_t job_id = 0;
    Reason reason = Reason::Cancelled;
    std::optional<std::string> message;  // the exception's what(), when it had one

    // The runtime's description, e.g. `task 7 panicked with message "boom"`.
    std::string description() const;
};

template <class T>
class JobOutcome {
public:
    JobOutcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    JobOutcome(JobFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const JobFailure& failure() const { return std::get<1>(v_); }

private:
    std::variant<T, JobFailure> v_;
};

// The value type of a job: what the callable returns, std::monostate for void.
template <class F>
using job_value_t =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

template <class T>
class JoinHandle {
public:
    JoinHandle(uint64_t id, OneshotReceiver<JobOutcome<T>> rx) : id_(id), rx_(std::move(rx)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    uint64_t id() const noexcept { return id_; }

    // Waits for the job without blocking the thread. Cancelling the awaiting
    // coroutine throws operation_aborted out of the wait and abandons the
    // result; the job itself goes on.
    asio::awaitable<JobOutcome<T>> join() && { return join_impl(id_, std::move(rx_)); }

private:
    static asio::awaitable<JobOutcome<T>> join_impl(uint64_t id, OneshotReceiver<JobOutcome<T>> rx) {
        auto outcome = co_await rx.receive();
        if (!outcome) co_return JobOutcome<T>(JobFailure{id, JobFailure::Reason::Cancelled, std::nullopt});
        co_return std::move(*outcome);
    }

    uint64_t id_;
    OneshotReceiver<JobOutcome<T>> rx_;
};

namespace detail {

uint64_t next_job_id() noexcept;
JobFailure failure_from_current_exception(uint64_t job_id) noexcept;

// How many jobs the calling thread is running (a job's outcome can resume
// its waiter on the job's thread, and that waiter can start another job).
extern thread_local int t_jobs_running;

struct RunningJob {
    RunningJob() noexcept { ++t_jobs_running; }
    ~RunningJob() { --t_jobs_running; }
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;
};

template <class F>
class BlockingJob final : public BlockingTask {
public:
    using Value = job_value_t<F>;

    BlockingJob(uint64_t id, F f, OneshotSender<JobOutcome<Value>> tx)
        : id_(id), tx_(std::move(tx)), f_(std::move(f)) {}

    void run() noexcept override {
        RunningJob running;
        std::optional<JobOutcome<Value>> outcome;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                (*f_)();
                outcome.emplace(Value{});
            } else {
                outcome.emplace((*f_)());
            }
        } catch (...) {
            outcome.emplace(failure_from_current_exception(id_));
        }
        // The job's inputs go before its outcome is handed over, so whoever
        // waits sees everything the job owned already released.
        f_.reset();
        // The waiting coroutine may go on right here: this thread holds
        // nothing and is free until its next job.
        tx_.send(std::move(*outcome), Resume::HereIfFree);
    }

private:
    uint64_t id_;
    OneshotSender<JobOutcome<Value>> tx_;
    // Declared last, destroyed first: a job cancelled unrun frees its inputs
    // before its waiter hears about it.
    std::optional<F> f_;
};

// A job for `f` and the handle that waits for it.
template <class F>
struct JobAndHandle {
    using Fn = std::decay_t<F>;
    using Value = job_value_t<Fn>;

    explicit JobAndHandle(F&& f) {
        auto [tx, rx] = make_oneshot<JobOutcome<Value>>();
        const uint64_t id = next_job_id();
        job = std::make_unique<BlockingJob<Fn>>(id, Fn(std::forward<F>(f)), std::move(tx));
        handle.emplace(id, std::move(rx));
    }

    std::unique_ptr<BlockingJob<Fn>> job;
    std::optional<JoinHandle<Value>> handle;
};

}  // namespace detail

// Queues `f` on the runtime's blocking pool now. After the runtime's shutdown
// the job never runs and its handle reports it cancelled. Throws
// std::system_error when the pool has no thread and cannot start one.
template <class F>
JoinHandle<job_value_t<std::decay_t<F>>> spawn_blocking(Runtime& rt, F&& f) {
    detail::JobAndHandle<F> made(std::forward<F>(f));
    rt.blocking().submit(std::move(made.job));
    return std::move(*made.handle);
}

// Like spawn_blocking, but when the calling thread is one of the runtime's
// blocking threads and runs no job (a coroutine step that such a thread took
// on), the job runs right here before this returns, and its handle is ready:
// no other thread is woken for it. Only for a job that the caller awaits at
// once and alone; jobs meant to run side by side use spawn_blocking.
// Whether run_blocking_here_or_spawn, called now on this thread, runs its
// job right here.
inline bool blocking_job_runs_here(Runtime& rt) {
    return detail::t_jobs_running == 0 && rt.blocking().owns_current_thread();
}

template <class F>
JoinHandle<job_value_t<std::decay_t<F>>> run_blocking_here_or_spawn(Runtime& rt, F&& f) {
    if (!blocking_job_runs_here(rt)) return spawn_blocking(rt, std::forward<F>(f));
    detail::JobAndHandle<F> made(std::forward<F>(f));
    made.job->run();
    return std::move(*made.handle);
}

}  // namespace kestrune
