// Runs a coroutine to completion on the calling thread, which must not be one
// of the runtime's workers: the blocking engine's Python threads (interpreter
// lock released) and blocking jobs that need a pool checkout.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"

namespace kestrune {

// Called on the waiting thread every kWaitPollPeriod while a blocking wait
// lasts, between the steps of its context and outside the runtime: a wait
// that can be interrupted looks for its interruption there.
using WaitPoll = std::function<void()>;
inline constexpr std::chrono::milliseconds kWaitPollPeriod{100};

namespace detail {
// Drives `work` on a private io_context run by the calling thread; that
// context counts as `rt`'s (Runtime::of, current_runtime), so blocking jobs
// go to `rt`'s pool and timers run here. Rethrows what the coroutine threw.
// `poll`, when not null, is called as WaitPoll says.
void block_on_void(Runtime& rt, asio::awaitable<void> work, const WaitPoll* poll = nullptr);

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
T block_on(Runtime& rt, asio::awaitable<T> work, const WaitPoll* poll = nullptr) {
    if constexpr (std::is_void_v<T>) {
        detail::block_on_void(rt, std::move(work), poll);
    } else {
        std::optional<T> out;
        detail::block_on_void(rt, detail::store_result(std::move(work), out), poll);
        return std::move(*out);
    }
}

// Runs `body` to completion on the calling thread inside `rt`'s context; its
// jobs go to `rt`'s blocking pool and its timers run on the calling thread.
// A thread that already drives a runtime (one of its workers, a blocking job,
// another blocking call further up) cannot wait here: that is refused with
// std::logic_error, as is a body that ends abnormally (its exception passes).
// `poll`, when not null, is called as WaitPoll says.
template <class T>
T run_blocking(Runtime& rt, asio::awaitable<T> body, const WaitPoll* poll = nullptr) {
    if (Runtime::current() != nullptr)
        throw std::logic_error("cannot start a blocking wait on a thread that is already inside a runtime");
    return block_on(rt, std::move(body), poll);
}

}  // namespace kestrune
