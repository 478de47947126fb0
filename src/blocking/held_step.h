// One step of a blocking stream: the held checkout (connection and cursor) is
// moved into one job on the engine runtime's blocking pool, the step runs on
// it there, and both come back together. The stream owns the checkout alone
// between steps, so no mutex guards the cursor.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "core/call_watch.h"
#include "core/held_checkout.h"
#include "engine/operations.h"
#include "errors/result.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"
#include "runtime/wait_interrupt.h"

namespace kestrune {

template <class Cursor, class T>
struct HeldStep {
    HeldCheckout<Cursor> held;
    T value;
};

// Runs `step(held)` (returning T) in one job on `rt`'s blocking pool. A job
// that does not complete (refused because the runtime has shut down, or
// ended abnormally) is Connect "panic: <the runtime's description>"; the
// checkout went with the job and was released by it (statement freed, then
// the connection given back).
//
// Inside an interruptible wait (runtime/wait_interrupt.h), an interruption
// cancels the statement, takes the connection out of the pool's count (as
// an abandoned limited call's) and stops waiting for the job, which releases
// the checkout itself when it ends: the statement freed, the connection
// disconnected.
template <class Cursor, class Step>
asio::awaitable<Result<HeldStep<Cursor, std::invoke_result_t<Step&, HeldCheckout<Cursor>&>>>> run_held_step(
    Runtime& rt, HeldCheckout<Cursor> held, Step step) {
    using T = std::invoke_result_t<Step&, HeldCheckout<Cursor>&>;
    std::shared_ptr<CallWatch> watch;
    WaitInterrupt::Stop stop;
    if (WaitInterrupt::current() != nullptr) {
        watch = std::make_shared<CallWatch>();
        stop = [canceller = held.canceller(), watch] {
            canceller.cancel();
            watch->abandon();
        };
    }
    auto handle = spawn_blocking(rt, [held = std::move(held), step = std::move(step), watch]() mutable {
        CallWatch::Job job(watch, &held.handed_out());
        T value = step(held);
        job.end();
        return HeldStep<Cursor, T>{std::move(held), std::move(value)};
    });
    auto join = interruptible(std::move(handle).join(), std::move(stop));
    auto outcome = co_await std::move(join);
    if (!outcome.ok()) co_return detail::job_panic(outcome.failure().description());
    co_return std::move(outcome).value();
}

}  // namespace kestrune
