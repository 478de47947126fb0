// What bounds one call: a time limit (`timeout=`), and whether cancelling the
// awaiting task ends the statements the call has running
// (EngineOptions.cancel_statements). Either gives the call a CallWatch
// (core/call_watch.h) that its jobs enroll their statements with, and runs
// the body under run_limited. A call with neither runs its body as it is.
//
// When the limit expires: SQLCancel goes to every statement of the call that
// runs, each from a cancel thread of its own, and no new statement starts.
// Nothing of the call waits for a cancel to answer, so a driver whose cancel
// blocks cannot hold it. A body that then ends within kCancelGrace has given
// its connections back itself (a connection whose cancel the driver refused
// left the pool as the refusal came); one that does not is abandoned: its
// jobs' connections leave the pool and are disconnected when the jobs end,
// whatever their cancels are doing. When the driver has refused every
// cancel, the give-up comes at once instead of at the grace's end.
// The call fails with EngineError::call_timeout, unless the body ended with
// a value all the same (a bulk report that lists the chunks the limit
// stopped, a statement that finished as the cancel came): a value that was
// made is not dropped.
//
// A call whose awaiting side can be ended from outside its body (a CallEnd,
// core/call_end.h, which the asyncio bridge provides) lets its statement jobs run on the
// thread of its own steps, as a call without a limit does. A statement there
// that ignores its cancel, or whose cancel the driver refuses, holds that
// thread and with it the body: when the limit gives up on such a body, the
// CallEnd ends the call with call_timeout at once, and whatever the body
// makes later is dropped (its connections have left the pool). A call that
// lets the caller's cancellation end its statements never does this: that
// cancellation reaches the statements through the call's executor.
//
// When the awaiting task is cancelled: with cancel_statements, SQLCancel as
// above; in every case the body is cancelled at its next wait, as without a
// limit, and the cancellation goes on up once the body has let go.
//
// A call started inside an interruptible wait (runtime/wait_interrupt.h) is
// ended by the interruption as by an expired limit; the wait then drops its
// outcome for the interruption's own. Such a call is given a watch from its
// start, limit or not (make_call_limit's `watched`).
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/call_end.h"
#include "core/call_trace.h"
#include "core/call_watch.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "runtime/deadline_queue.h"
#include "runtime/runtime.h"
#include "runtime/wait_interrupt.h"

namespace kestrune {

// How long an expired call waits for the statements it cancelled to end
// before it abandons them.
inline constexpr std::chrono::milliseconds kCancelGrace{1000};

struct CallLimit {
    std::string method;             // as the error names it: "fetch_all"
    std::optional<double> seconds;  // the limit as given
    bool cancel_statements = false;
    std::shared_ptr<CallWatch> watch;  // null: nothing bounds the call
    std::optional<double> left;        // what is left of it for the body run under it
    // Stops the call as its wait's interruption does, from outside any wait
    // (a progress callback that raised); null for most calls.
    std::shared_ptr<WaitInterrupt> stopper;
    // What the call notes for its engine's call listeners; null when the
    // engine has none (core/call_trace.h).
    std::shared_ptr<CallTrace> trace;
    // The statement a failure of the call names when the failing part did
    // not name its own (bounded); empty for most calls.
    std::string statement;

    bool active() const noexcept { return watch != nullptr; }
    // The core the call's body works with (engine_core.h).
    CoreHandle core_for(const CoreHandle& core) const { return watched_core(core, watch, trace); }
    // The call's statement as given, for its record; nothing when untraced.
    void note_statement(std::string_view sql) const {
        if (trace) trace->name_statement(sql);
    }
    // The same, and the statement its query errors and time limit name.
    void name_statement(std::string_view sql) {
        note_statement(sql);
        statement.assign(sql);
    }
    // For the next step of a call run in several (a blocking procedure
    // stream): a new watch, and the limit less `spent` seconds.
    CallLimit rest(double spent) const;
};

// A watch only when `seconds` is given, `cancel_statements` holds or the
// call is `watched` (it can be interrupted).
CallLimit make_call_limit(std::string method, std::optional<double> seconds, bool cancel_statements,
                          bool watched = false);

// "fetch_all: tiempo limite de 1.5 s agotado (timeout); sus sentencias en curso se cancelaron".
EngineError call_timeout_error(const CallLimit& limit);

namespace detail {

// What a limited call shares with its deadline and with the forwarding of its
// caller's cancellation. The deadline runs on the runtime's own context
// (runtime/deadline_queue.h), not on the call's executor, so it fires whatever
// the call's thread is doing.
class LimitState : public std::enable_shared_from_this<LimitState> {
public:
    // `end`: how to end the call from outside its body, or null.
    // `body_stop`: what stops the body, when not the state's own signal
    // (body_slot), which the body's coroutine is then bound to.
    LimitState(CallLimit limit, asio::any_io_executor call_executor, DeadlineQueue& deadlines,
               std::shared_ptr<CallEnd> end, asio::cancellation_signal* body_stop = nullptr);

    // On the call's executor, before the body starts.
    void arm(std::chrono::steady_clock::duration after);
    // On the call's executor, once the body has ended.
    void finish() noexcept;
    // The awaiting task was cancelled (on the call's executor): with
    // cancel_statements the statements end; the body stops at its next wait.
    void caller_cancelled() noexcept;
    // The wait the call runs in was interrupted (any thread): the call ends
    // as when its limit expires.
    void interrupted() noexcept;

    asio::cancellation_slot body_slot() noexcept { return stop_.slot(); }
    bool timed_out() const noexcept { return timed_out_.load(std::memory_order_acquire); }
    const CallLimit& limit() const noexcept { return limit_; }

private:
    void on_deadline();
    // From a cancel thread: the driver refused every cancel of the call.
    void cancels_refused() noexcept;
    // The limit's end, or the interruption's: `reason` refuses new statements.
    void expire(std::string reason);
    void on_grace();
    // Asks the body to stop at its next wait, on its own executor; when a
    // job holds the thread of its steps, ends the call at once as well.
    void stop_body() noexcept;

    CallLimit limit_;
    // The call's executor may belong to a context that ends with the call
    // (block_on's): nothing is posted to it once finish() has run. The mutex
    // also guards the ticket of the pending deadline.
    std::mutex mutex_;
    bool finished_ = false;
    bool body_stopped_ = false;  // stop_body acts once
    std::optional<DeadlineQueue::Ticket> ticket_;
    asio::any_io_executor call_executor_;
    asio::cancellation_signal stop_;        // emitted on the call's executor only
    asio::cancellation_signal* body_stop_;  // &stop_, or the wait's (same rule)
    DeadlineQueue& deadlines_;
    std::shared_ptr<CallEnd> end_;
    std::atomic<bool> timed_out_{false};
    std::atomic<bool> expired_{false};  // by its deadline or an interruption: the first acts
};

// The error of an expired call, with the statement the limit stopped when
// the body's failure names it. A body that speaks Python errors names none
// here: its `expired` reads the failure itself (limited_outcome).
template <class T>
EngineError expired_error(const CallLimit& limit, const std::optional<Result<T>>& outcome) {
    EngineError error = call_timeout_error(limit);
    if (outcome && !*outcome && !outcome->error().statement().empty())
        return std::move(error).with_statement(std::string(outcome->error().statement()));
    return error;
}
template <class Outcome>
EngineError expired_error(const CallLimit& limit, const std::optional<Outcome>&) {
    return call_timeout_error(limit);
}

template <class Outcome>
asio::awaitable<void> run_into(asio::awaitable<Outcome> body, std::optional<Outcome>& into) {
    into.emplace(co_await std::move(body));
}

// The outcome of a body that ran under `state`, now finished.
template <class Outcome, class Expired>
Outcome limited_outcome(LimitState& state, std::optional<Outcome>& outcome, std::exception_ptr failure,
                        Expired& expired) {
    state.finish();
    if (state.timed_out()) {
        // A value made in time is not dropped: a report that lists what the
        // limit stopped, a statement that finished as the cancel came.
        if (outcome && static_cast<bool>(*outcome)) return std::move(*outcome);
        // An `expired` that takes the body's outcome too names what its failure names.
        if constexpr (std::is_invocable_v<Expired&, EngineError, const std::optional<Outcome>&>)
            return expired(expired_error(state.limit(), outcome), outcome);
        else
            return expired(expired_error(state.limit(), outcome));
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*outcome);
}

}  // namespace detail

// Runs `body` under `limit` (which must be active). `expired` makes the
// outcome of an expired call from call_timeout_error's value.
template <class Outcome, class Expired>
asio::awaitable<Outcome> run_limited(asio::awaitable<Outcome> body, CallLimit limit, Expired expired) {
    auto executor = co_await asio::this_coro::executor;
    Runtime* rt = Runtime::current();
    if (rt == nullptr) rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("run_limited: awaited outside any runtime");
    WaitInterrupt* wait = WaitInterrupt::current();
    std::optional<Outcome> outcome;
    std::exception_ptr failure;
    if (wait != nullptr && !limit.left && !limit.cancel_statements && !limit.stopper) {
        // Only the interruption of the wait this call is the body of can end
        // it, and the wait stops its body itself: the body runs as it is.
        auto state = std::make_shared<detail::LimitState>(
            std::move(limit), executor, DeadlineQueue::of(rt->context()), nullptr, &wait->body_stop());
        WaitInterrupt::Registration interruption =
            wait->on_interrupt([weak = std::weak_ptr<detail::LimitState>(state)] {
                if (auto live = weak.lock()) live->interrupted();
            });
        try {
            outcome.emplace(co_await std::move(body));
        } catch (...) {
            failure = std::current_exception();
        }
        co_return detail::limited_outcome(*state, outcome, failure, expired);
    }
    auto state = std::make_shared<detail::LimitState>(
        std::move(limit), executor, DeadlineQueue::of(rt->context()), CallEndScope::current());
    if (const std::optional<double>& left = state->limit().left) {
        state->arm(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(*left, 0.0))));
    }
    // The caller's cancellation reaches the body through the state, which
    // first ends the statements when the engine asks for it.
    // An interruption of the wait this call started in ends it like its limit.
    const auto interrupt_call = [weak = std::weak_ptr<detail::LimitState>(state)] {
        if (auto live = weak.lock()) live->interrupted();
    };
    std::optional<WaitInterrupt::Registration> interruption;
    if (wait != nullptr) interruption.emplace(wait->on_interrupt(interrupt_call));
    std::optional<WaitInterrupt::Registration> stopped;
    if (state->limit().stopper) stopped.emplace(state->limit().stopper->on_interrupt(interrupt_call));
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    if (caller.slot().is_connected()) {
        caller.slot().assign([weak = std::weak_ptr<detail::LimitState>(state)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto live = weak.lock()) live->caller_cancelled();
        });
    }
    try {
        auto run = asio::co_spawn(executor, detail::run_into(std::move(body), outcome),
                                  asio::bind_cancellation_slot(state->body_slot(), asio::use_awaitable));
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (caller.slot().is_connected()) caller.slot().clear();
    co_return detail::limited_outcome(*state, outcome, failure, expired);
}

namespace detail {

// The rows a call's value returned or changed, for its record: an affected
// count (execute's, a report's rows_affected; -1 is unknown), the rows or
// cells read (fetch_all and fetch_one, fetch_column), the row of a value
// (fetch_value). Other values say nothing of rows.
inline std::optional<int64_t> known_count(int64_t count) noexcept {
    return count >= 0 ? std::optional<int64_t>(count) : std::nullopt;
}
template <class T>
std::optional<int64_t> rows_of(const T& value) {
    if constexpr (std::is_same_v<T, int64_t>) {
        return known_count(value);
    } else if constexpr (requires { value.rows_affected; }) {
        return known_count(value.rows_affected);
    } else if constexpr (requires { value.rows.size(); }) {
        return static_cast<int64_t>(value.rows.size());
    } else if constexpr (requires { value.cells.size(); }) {
        return static_cast<int64_t>(value.cells.size());
    } else if constexpr (requires { value->cell; }) {
        return value ? 1 : 0;
    } else {
        return std::nullopt;
    }
}

// Offers the trace to whoever reports the call (core/call_trace.h) as the
// body starts, and notes how the body ended.
template <class T>
asio::awaitable<Result<T>> traced(asio::awaitable<Result<T>> body, std::shared_ptr<CallTrace> trace) {
    CallTraceSlot::offer(trace);
    Result<T> result = co_await std::move(body);
    if (result)
        trace->ended(rows_of(result.value()), {});
    else
        trace->ended(std::nullopt, result.error().sqlstate());
    co_return result;
}

// A query error or a call's time limit that names no statement names `sql`.
template <class T>
asio::awaitable<Result<T>> naming_failures(asio::awaitable<Result<T>> body, std::string sql) {
    Result<T> result = co_await std::move(body);
    if (!result && result.error().statement().empty() &&
        (result.error().kind() == EngineError::Kind::Query ||
         result.error().kind() == EngineError::Kind::CallTimeout)) {
        co_return std::move(result).error().with_statement(std::move(sql));
    }
    co_return result;
}

}  // namespace detail

// `body` itself when nothing bounds the call, it names no statement and no
// listener hears of it, which then costs nothing more.
template <class T>
asio::awaitable<Result<T>> bounded(asio::awaitable<Result<T>> body, CallLimit limit) {
    std::shared_ptr<CallTrace> trace = std::move(limit.trace);
    std::string statement = std::move(limit.statement);
    if (limit.active()) {
        body = run_limited(std::move(body), std::move(limit),
                           [](const EngineError& error) { return Result<T>(error); });
    }
    if (!statement.empty()) body = detail::naming_failures(std::move(body), std::move(statement));
    if (trace) return detail::traced(std::move(body), std::move(trace));
    return body;
}

}  // namespace kestrune
