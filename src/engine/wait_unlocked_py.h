// How a blocking method waits for an operation body: on a runtime of its own,
// from the calling thread, with the interpreter lock released. The engine's
// other way of running a body, for asyncio, is the bridge (bridge/bridge_py.h).
//
// A wait on the thread that runs Python's signal handlers (the main thread)
// runs those that are due every kWaitPollPeriod, taking the lock for that
// moment. When one raises (Ctrl-C's KeyboardInterrupt), the wait is
// interrupted (runtime/wait_interrupt.h): the call ends its statements as an
// expired time limit does, and raises the handler's exception once its body
// has let go. A handler that does not raise leaves the call running to its
// end, as every wait on another thread does.
//
// A wait for a call that reports its progress (engine/progress_py.h) polls
// on any thread: each poll reports to the callable when one is due, and the
// last report is made once the body has ended well. A callable that raises
// stops the call as a raising signal handler does.
#pragma once

#include <asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "binding/binding.h"
#include "binding/python_section.h"
#include "bridge/call_events_py.h"
#include "core/call_trace.h"
#include "engine/progress_py.h"
#include "errors/result.h"
#include "exceptions/exceptions_py.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/wait_interrupt.h"

namespace kestrune {

// Lock held. Whether a wait on the calling thread runs the signal handlers
// that are due: only Python's main thread runs them.
bool waits_see_signals() noexcept;

// Lock not held. Takes the lock, runs the signal handlers that are due and
// lets the lock go: the exception a handler raised, or nothing (also once the
// interpreter's shutdown has begun).
std::optional<binding::PyError> run_due_signal_handlers() noexcept;

namespace detail {

// Lock held on entry and on return. Releases the lock, drives `body` to
// completion on `rt` from the calling thread, takes the lock back and applies
// the reference releases deferred meanwhile. An abnormal end of the body is
// rethrown after the lock is back, unless a signal's handler interrupted the
// wait: then that handler's exception is the outcome, and what the body made
// is dropped with the lock released. A thread whose wait ends after the
// interpreter's shutdown has begun stays parked (binding::OutsidePython).
// The trace of a call whose engine has listeners is left in `trace` as its
// body starts (core/call_trace.h).
template <class T>
binding::PyResult<T> wait_for_body(Runtime& rt, asio::awaitable<T> body, std::shared_ptr<CallTrace>& trace) {
    std::optional<T> out;
    const CallTraceSlot traced(trace);
    const bool signals = waits_see_signals();
    ProgressReport* progress = ProgressReport::current();
    // A wait the callable starts itself (a blocking call of its own) does not
    // report this call's progress.
    const ProgressScope nested(nullptr);
    if (!signals && progress == nullptr) {
        {
            binding::OutsidePython unlocked;
            out.emplace(run_blocking(rt, std::move(body)));
        }
        binding::apply_deferred_releases();
        return std::move(*out);
    }
    WaitInterrupt interrupt;
    std::optional<binding::PyError> raised;
    const WaitPoll poll = [&interrupt, &raised, signals, progress] {
        if (raised) return;
        if (signals) raised = run_due_signal_handlers();
        if (!raised && progress != nullptr) raised = progress->report_unlocked();
        if (raised) interrupt.interrupt();
    };
    {
        binding::OutsidePython unlocked;
        WaitInterrupt::Scope scope(interrupt);
        try {
            out.emplace(run_blocking(rt, std::move(body), &poll));
        } catch (...) {
            // An interrupted body may end abandoned at a wait.
            if (!raised) throw;
        }
        // It may hold connections to give back or disconnect.
        if (raised) out.reset();
    }
    binding::apply_deferred_releases();
    if (raised) return std::move(*raised);
    if (progress != nullptr) {
        if constexpr (requires { static_cast<bool>(*out); }) {
            if (static_cast<bool>(*out)) progress->report(true);
        }
        if (std::optional<binding::PyError> last = progress->take_raised()) return std::move(*last);
    }
    return std::move(*out);
}

}  // namespace detail

// Waits for `body` as detail::wait_for_body does; its error becomes the
// Python exception it maps to. A call its engine's listeners hear of is
// reported here, on the caller's thread, once the lock is back.
template <class T>
binding::PyResult<T> wait_unlocked(Runtime& rt, asio::awaitable<Result<T>> body) {
    std::shared_ptr<CallTrace> trace;
    binding::PyResult<Result<T>> waited = detail::wait_for_body(rt, std::move(body), trace);
    binding::PyResult<T> result =
        waited ? to_py_result(std::move(waited).value()) : binding::PyResult<T>(std::move(waited).error());
    if (trace) return reported(std::move(result), *trace);
    return result;
}

template <class T>
binding::PyResult<T> wait_unlocked(Runtime& rt, asio::awaitable<binding::PyResult<T>> body) {
    std::shared_ptr<CallTrace> trace;
    binding::PyResult<binding::PyResult<T>> waited = detail::wait_for_body(rt, std::move(body), trace);
    binding::PyResult<T> result =
        waited ? std::move(waited).value() : binding::PyResult<T>(std::move(waited).error());
    if (trace) return reported(std::move(result), *trace);
    return result;
}

}  // namespace kestrune
