// Small helpers for the runtime and pool tests: a gate that blocking jobs wait
// on, a counter to wait for, a cancellable coroutine started on a strand, and a
// poll for states that have no event to wait on.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/operation_aborted.h"

namespace testing_rt {

class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Counter {
public:
    void add(int n = 1) {
        std::lock_guard lock(m_);
        value_ += n;
        cv_.notify_all();
    }
    int value() {
        std::lock_guard lock(m_);
        return value_;
    }
    void wait_for_at_least(int n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return value_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int value_ = 0;
};

// A coroutine running on `ex` that can be cancelled from the test thread.
template <class T>
class Cancellable {
public:
    template <class Executor>
    Cancellable(Executor ex, asio::awaitable<T> work)
        : ex_(ex), signal_(std::make_shared<asio::cancellation_signal>()) {
        auto promise = std::make_shared<std::promise<T>>();
        result_ = promise->get_future();
        asio::co_spawn(
            ex_, std::move(work),
            asio::bind_cancellation_slot(signal_->slot(), [promise](std::exception_ptr e, T value) {
                if (e)
                    promise->set_exception(e);
                else
                    promise->set_value(std::move(value));
            }));
    }

    // Emits on the coroutine's own executor, as asio requires.
    void cancel() {
        asio::post(ex_, [s = signal_] { s->emit(asio::cancellation_type::terminal); });
    }

    // The value, or rethrows what ended the coroutine.
    T get() { return result_.get(); }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<asio::cancellation_signal> signal_;
    std::future<T> result_;
};

using kestrune::is_operation_aborted;

// Polls until `condition` holds.
inline void wait_until(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <class T>
bool ended_by_cancellation(Cancellable<T>& c) {
    try {
        (void)c.get();
        return false;
    } catch (...) {
        return is_operation_aborted(std::current_exception());
    }
}

}  // namespace testing_rt
