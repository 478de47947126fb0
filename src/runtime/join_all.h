// Several coroutines run at once by one awaiting coroutine, which gets their
// results in the order they finished. The awaiting coroutine's executor must
// run one handler at a time (a strand, or the single thread of block_on): the
// children run on it too.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/oneshot.h"

namespace kestrune {

namespace detail {

template <class T>
struct JoinAllState {
    std::mutex mutex;
    std::vector<T> finished;
    std::exception_ptr failure;  // the first exception a child let out
};

template <class T>
asio::awaitable<void> join_child(std::shared_ptr<JoinAllState<T>> state, asio::awaitable<T> work,
                                 OneshotSender<bool> done) {
    try {
        T value = co_await std::move(work);
        std::lock_guard lock(state->mutex);
        state->finished.push_back(std::move(value));
    } catch (...) {
        std::lock_guard lock(state->mutex);
        if (!state->failure) state->failure = std::current_exception();
    }
    done.send(true);
}

}  // namespace detail

// Starts every child at once and waits for all of them. An exception a child
// lets out is rethrown once all have finished. Cancelling the awaiting
// coroutine cancels every child's pending wait and rethrows at once; blocking
// jobs the children started run on, their results dropped.
template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> children) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::JoinAllState<T>>();
    std::vector<OneshotReceiver<bool>> done;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (asio::awaitable<T>& child : children) {
        auto [tx, rx] = make_oneshot<bool>();
        done.push_back(std::move(rx));
        // The completion handler keeps the signal alive as long as the child
        // can look at its slot.
        auto signal = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
        asio::co_spawn(executor, detail::join_child<T>(state, std::move(child), std::move(tx)),
                       asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    }
    try {
        for (OneshotReceiver<bool>& rx : done) {
            auto finished = rx.receive();
            co_await std::move(finished);
        }
    } catch (...) {
        for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
        throw;
    }
    std::lock_guard lock(state->mutex);
    if (state->failure) std::rethrow_exception(state->failure);
    co_return std::move(state->finished);
}

}  // namespace kestrune
