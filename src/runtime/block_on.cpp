#include "runtime/block_on.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

#include "runtime/busy_wait.h"
#include "runtime/shared_context.h"
#include "runtime/wait_interrupt.h"

namespace kestrune {

namespace detail {

namespace {

// run(), with `poll` called between slices of it. The poll runs outside the
// runtime: what it calls may start a blocking wait of its own (a signal's
// handler that makes a blocking call).
void run_polled(asio::io_context& local, Runtime& rt, Runtime* outside, const WaitPoll& poll) {
    for (;;) {
        local.run_for(kWaitPollPeriod);
        if (local.stopped()) return;
        struct Outside {
            Runtime* inside;
            explicit Outside(Runtime* outside, Runtime* in) : inside(in) {
                exchange_current_runtime(outside);
            }
            ~Outside() { exchange_current_runtime(inside); }
        } outside_scope(outside, &rt);
        poll();
    }
}

}  // namespace

void block_on_void(Runtime& rt, asio::awaitable<void> work, const WaitPoll* poll) {
    // Shared with the waits parked on it (runtime/shared_context.h): a job's
    // thread that completes one may still be inside it when this call returns.
    const auto shared = std::make_shared<asio::io_context>(1);
    asio::io_context& local = *shared;
    make_context_shareable(shared);
    link_context_to_runtime(local, &rt);
    std::exception_ptr failure;
    bool done = false;
    auto finished = [&](std::exception_ptr e) {
        failure = e;
        done = true;
    };
    // An interruptible wait can stop its body as a whole (WaitInterrupt::body_stop).
    if (WaitInterrupt* wait = WaitInterrupt::current()) {
        asio::co_spawn(local, std::move(work),
                       asio::bind_cancellation_slot(wait->body_stop().slot(), finished));
    } else {
        asio::co_spawn(local, std::move(work), finished);
    }
    struct RestoreCurrent {
        Runtime* previous;
        ~RestoreCurrent() { exchange_current_runtime(previous); }
    } restore{exchange_current_runtime(&rt)};
    // A short statement's job often ends within the time a sleeping thread
    // takes to wake up: watch for its outcome a while before sleeping. The
    // guard keeps the context from stopping meanwhile: a stop here could race
    // with another thread that lets go of its last work on the context (the
    // end of a wait it completed) and is still inside the context's stop when
    // this thread destroys it.
    {
        auto watching = asio::make_work_guard(local);
        constexpr auto kWatch = std::chrono::microseconds(250);
        watch_until(
            [&] {
                local.poll();
                return done;
            },
            kWatch);
    }
    // run() returns once nothing is left: the coroutine has finished and every
    // wait it abandoned has let go of the context.
    if (poll != nullptr && !done) {
        run_polled(local, rt, restore.previous, *poll);
    } else {
        local.run();
    }
    if (!done) throw std::logic_error("block_on: the coroutine waits on something that can never wake it");
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace kestrune
