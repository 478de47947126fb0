// What bounds one call: a time limit (`timeout=`), and whether cancelling the
// awaiting task ends the statements the call has running
// (EngineOptions.cancel_statements). Either gives the call a CallWatch
// (core/call_watch.h) that its jobs enroll their statements with, and runs
// the body under run_limited. A call with neither runs its body as it is.
//
// When the limit expires: SQLCancel goes to every statement of the call that
// runs, and no new one starts. A body that then ends within kCancelGrace
// has given its connections back itself (a connection whose cancel the
// driver refused left the pool at once); one that does not is abandoned: its
// jobs' connections leave the pool and are disconnected when the jobs end.
// The call fails with EngineError::call_timeout, unless the body ended with
// a value all the same (a bulk report that lists the chunks the limit
// stopped, a statement that finished as the cancel came): a value that was
// made is not dropped.
//
// When the awaiting task is cancelled: with cancel_statements, SQLCancel as
// above; in every case the body is cancelled at its next wait, as without a
// limit, and the cancellation goes on up once the body has let go.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/call_watch.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "runtime/bounded_channel.h"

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

    bool active() const noexcept { return watch != nullptr; }
    // The core the call's body works with (engine_core.h).
    CoreHandle core_for(const CoreHandle& core) const { return watched_core(core, watch); }
    // For the next step of a call run in several (a blocking procedure
    // stream): a new watch, and the limit less `spent` seconds.
    CallLimit rest(double spent) const;
};

// A watch only when `seconds` is given or `cancel_statements` holds.
CallLimit make_call_limit(std::string method, std::optional<double> seconds, bool cancel_statements);

// "fetch_all: tiempo limite de 1.5 s agotado; sus sentencias se cancelaron".
EngineError call_timeout_error(const CallLimit& limit);

namespace detail {

// Outcomes travel boxed: some (an opened stream) cannot be assigned.
template <class Outcome>
using Boxed = std::unique_ptr<Outcome>;

template <class Outcome>
struct LimitedRun {
    std::shared_ptr<BoundedChannel<Boxed<Outcome>>> outcome = BoundedChannel<Boxed<Outcome>>::create(1);
    asio::cancellation_signal stop;
    std::exception_ptr failure;
};

template <class Outcome>
asio::awaitable<void> deliver(asio::awaitable<Outcome> body,
                              std::shared_ptr<BoundedChannel<Boxed<Outcome>>> to) {
    // The outcome is handed over even after the body was told to stop.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto outcome = std::make_unique<Outcome>(co_await std::move(body));
    auto send = to->send(std::move(outcome));
    co_await std::move(send);
}

std::string cancelled_task_reason(const CallLimit& limit);

// A receive that the awaiting task's cancellation interrupts: the exception
// it threw, or null once `into` holds what arrived.
template <class Outcome>
asio::awaitable<std::exception_ptr> receive_into(BoundedChannel<Boxed<Outcome>>& channel,
                                                 Received<Boxed<Outcome>>& into,
                                                 std::optional<std::chrono::steady_clock::duration> wait) {
    try {
        auto receive = channel.receive(wait);
        into = co_await std::move(receive);
    } catch (const std::system_error&) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

}  // namespace detail

// Runs `body` under `limit` (which must be active). `expired` makes the
// outcome of an expired call from call_timeout_error's value.
template <class Outcome, class Expired>
asio::awaitable<Outcome> run_limited(asio::awaitable<Outcome> body, CallLimit limit, Expired expired) {
    using Got = Received<detail::Boxed<Outcome>>;
    auto run = std::make_shared<detail::LimitedRun<Outcome>>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, detail::deliver(std::move(body), run->outcome),
                   asio::bind_cancellation_slot(run->stop.slot(), [run](std::exception_ptr failure) {
                       run->failure = std::move(failure);
                       run->outcome->close_sender();
                   }));
    // The body is waited for to its end on every path, also once this
    // coroutine has been cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);

    std::optional<std::chrono::steady_clock::duration> deadline;
    if (limit.left)
        deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(*limit.left, 0.0)));
    Got got;
    auto first = detail::receive_into(*run->outcome, got, deadline);
    if (std::exception_ptr cancelled = co_await std::move(first)) {
        if (limit.cancel_statements) limit.watch->fire(detail::cancelled_task_reason(limit));
        run->stop.emit(asio::cancellation_type::terminal);
        auto rest = detail::receive_into(*run->outcome, got, std::nullopt);
        co_await std::move(rest);
        limit.watch->close();
        std::rethrow_exception(cancelled);
    }
    if (got.kind == Got::Kind::TimedOut) {
        const EngineError timed_out = call_timeout_error(limit);
        if (limit.watch->fire(timed_out.text())) {
            auto grace = detail::receive_into(*run->outcome, got, kCancelGrace);
            co_await std::move(grace);
        }
        if (got.kind == Got::Kind::TimedOut) {
            limit.watch->abandon();
            run->stop.emit(asio::cancellation_type::terminal);
            auto rest = detail::receive_into(*run->outcome, got, std::nullopt);
            co_await std::move(rest);
        }
        limit.watch->close();
        if (got.kind == Got::Kind::Value && static_cast<bool>(**got.value)) co_return std::move(**got.value);
        co_return expired(timed_out);
    }
    limit.watch->close();
    if (got.kind == Got::Kind::Value) co_return std::move(**got.value);
    std::rethrow_exception(run->failure
                               ? run->failure
                               : std::make_exception_ptr(std::logic_error("run_limited: sin resultado")));
}

// `body` itself when nothing bounds the call, which then costs nothing more.
template <class T>
asio::awaitable<Result<T>> bounded(asio::awaitable<Result<T>> body, CallLimit limit) {
    if (!limit.active()) return body;
    return run_limited(std::move(body), std::move(limit),
                       [](const EngineError& error) { return Result<T>(error); });
}

}  // namespace kestrune
