// One __next__ of a blocking stream over a held checkout: the step runs in
// one job of the engine's runtime while the interpreter lock is released.
// The outcome decides what the stream keeps: the checkout back for the next
// step, or, at the end of the data or after a failed step, nothing (the
// statement freed and the connection given back).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "blocking/held_step.h"
#include "engine/wait_unlocked_py.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

// `step(held)` returns Result<Payload>; payload_rows(payload) == 0 is the
// end. Nothing (an empty optional) ends the iteration: once `exhausted`,
// and on the call after a job that did not complete (it released the
// checkout itself and its error was raised).
template <class Cursor, class Step>
auto blocking_stream_step(Runtime& rt, HeldCheckout<Cursor>& slot, bool& exhausted, Step step)
    -> binding::PyResult<std::optional<
        typename detail::ResultValue<std::invoke_result_t<Step&, HeldCheckout<Cursor>&>>::type>> {
    using Payload = typename detail::ResultValue<std::invoke_result_t<Step&, HeldCheckout<Cursor>&>>::type;
    if (exhausted) return std::optional<Payload>();
    if (!slot) {
        exhausted = true;
        return std::optional<Payload>();
    }
    auto outcome = wait_unlocked(rt, run_held_step(rt, std::move(slot), std::move(step)));
    if (!outcome) return std::move(outcome).error();
    auto& [held, value] = outcome.value();
    if (!value) {
        binding::PyError error = to_python_exception(std::move(value).error());
        held.release();
        return error;
    }
    if (payload_rows(*value) == 0) {
        exhausted = true;
        held.release();
        return std::optional<Payload>();
    }
    slot = std::move(held);
    return std::optional<Payload>(std::move(value).value());
}

}  // namespace kestrune
