// A counting semaphore for coroutines: waiters are served in arrival order,
// an acquisition can be bounded by a timeout, and close() fails every waiting
// and every later acquisition. A permit granted to a waiter that is cancelled
// or times out at the same moment is never lost: it travels as a
// SemaphorePermit that gives itself back unless kept.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace kestrune {

namespace detail {
class SemaphoreState;
}

// One permit; returns itself to the semaphore when destroyed unless forgotten.
class SemaphorePermit {
public:
    SemaphorePermit() noexcept = default;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) noexcept
        : state_(std::move(state)) {}
    SemaphorePermit(SemaphorePermit&&) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Gives the permit back now.
    void release() noexcept;
    // Keeps the permit consumed; whoever forgets it adds it back later with
    // AsyncSemaphore::release (or never, once the semaphore is closed).
    void forget() noexcept { state_.reset(); }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

enum class AcquireStatus { Acquired, TimedOut, Closed };

struct AcquireResult {
    AcquireStatus status = AcquireStatus::Closed;
    SemaphorePermit permit;  // engaged only when Acquired
};

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits);
    // Closes the semaphore, so no waiter is left hanging.
    ~AsyncSemaphore();
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits for one permit, at most `timeout` when given (on a timer of the
    // awaiting coroutine's executor). Cancelling the awaiting coroutine throws
    // operation_aborted and leaves the queue as if it had never waited.
    asio::awaitable<AcquireResult> acquire(
        std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

    // One permit without waiting; empty when none is free, a waiter is ahead,
    // or the semaphore is closed.
    SemaphorePermit try_acquire();

    // Adds `n` permits, handing them to the first waiters in arrival order.
    void release(std::size_t n = 1);
    // The same, from a task's last act on a blocking pool thread (a job giving
    // back its connection): a woken waiter goes on on this thread once its
    // task ends (run_after_current_task), rather than waking another thread.
    // Elsewhere, like release.
    void release_after_task(std::size_t n = 1);

    void close();
    bool is_closed() const;
    std::size_t available_permits() const;
    std::size_t waiter_count() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace kestrune
