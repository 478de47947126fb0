/*
 * Implements the coroutine semaphore. SemaphoreState keeps the permit count, the closed flag and a
 * first-come queue of waiters under one mutex; AsyncSemaphore and SemaphorePermit only forward to
 * it through a shared_ptr. An acquire takes a free permit at once when it can, and otherwise parks
 * a Waiter that holds its completion handler. Release, close, the waiter's timer or its
 * cancellation then finishes it, and whichever takes it off the queue first delivers the result.
 * Every delivery happens after the mutex is let go.
 */
#include "runtime/async_semaphore.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "runtime/tracked_handler.h"

namespace kestrune {

namespace detail {

namespace {

using Duration = std::chrono::steady_clock::duration;
using Signature = void(std::error_code, AcquireResult);

// Hides the handler's type, so one queue can hold waiters whose handlers differ.
struct WaiterBase {
    virtual ~WaiterBase() = default;
    // Hands the result to the waiting coroutine through its executor.
    virtual void deliver(std::error_code ec, AcquireResult result) = 0;
    // The same after the calling pool thread's current task (see release_after_task).
    virtual void deliver_after_task(AcquireResult result) = 0;

    // Guarded by the semaphore's mutex, the timer included: it is started,
    // cancelled and tested only under that mutex.
    std::list<std::shared_ptr<WaiterBase>>::iterator pos;
    // True only while the waiter sits in queue_, so `pos` is valid only then. Whoever clears it
    // under the mutex owns the delivery.
    bool queued = false;
    // Engaged only when a timeout was given. Each path that dequeues the waiter cancels it, so its
    // callback sees operation_aborted and does nothing.
    std::optional<asio::steady_timer> timer;
};

template <class Handler>
struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    // A permit inside a result that is never handed over goes back to the
    // semaphore as the posted call is freed.
    void deliver(std::error_code ec, AcquireResult result) override { handler.post(ec, std::move(result)); }
    // Reached only through release_after_task, which only grants permits, so the error is always
    // success.
    void deliver_after_task(AcquireResult result) override {
        handler.dispatch_after_task(std::error_code{}, std::move(result));
    }
    TrackedHandler<Handler> handler;
};

// Chooses what end_wait delivers: TimedOut as a result, Cancelled as an operation_aborted error.
enum class EndOfWait { TimedOut, Cancelled };

}  // namespace

class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
public:
    explicit SemaphoreState(std::size_t permits) : permits_(permits) {}

    // Refuses while anyone is queued, so a newcomer never overtakes a waiter.
    bool try_take() {
        std::lock_guard lock(mutex_);
        if (closed_ || permits_ == 0 || !queue_.empty()) return false;
        --permits_;
        return true;
    }

    // Adds `n`, then gives one permit to each front waiter while any remain. For example, permits_
    // 0, three waiters and n = 2: two are granted, permits_ ends at 0 and the third stays queued.
    // The handlers are invoked only after the lock is released.
    void release(std::size_t n, bool after_task = false) {
        std::vector<std::shared_ptr<WaiterBase>> granted;
        {
            std::lock_guard lock(mutex_);
            permits_ += n;
            while (permits_ > 0 && !queue_.empty()) {
                auto w = std::move(queue_.front());
                queue_.pop_front();
                w->queued = false;
                if (w->timer) w->timer->cancel();
                --permits_;
                granted.push_back(std::move(w));
            }
        }
        for (auto& w : granted) {
            // Each permit holds the state, so the state lives as long as any granted permit.
            AcquireResult result{AcquireStatus::Acquired, SemaphorePermit(shared_from_this())};
            if (after_task)
                w->deliver_after_task(std::move(result));
            else
                w->deliver({}, std::move(result));
        }
    }

    // closed_ is set under the same lock that empties the queue, so no waiter can join after the
    // swap. The free count is left as it is.
    void close() {
        std::list<std::shared_ptr<WaiterBase>> failed;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            failed.swap(queue_);
            for (auto& w : failed) {
                w->queued = false;
                if (w->timer) w->timer->cancel();
            }
        }
        for (auto& w : failed) w->deliver({}, AcquireResult{AcquireStatus::Closed, {}});
    }

    // A waiter's own timer or cancellation. When the waiter has already been
    // granted (or failed) this does nothing: that outcome is on its way.
    void end_wait(WaiterBase& w, EndOfWait why) {
        {
            std::lock_guard lock(mutex_);
            // Release, close, or the other of timer and cancellation already dequeued it; `pos`
            // may be stale, so it must not be erased.
            if (!w.queued) return;
            queue_.erase(w.pos);
            w.queued = false;
            if (w.timer) w.timer->cancel();
        }
        if (why == EndOfWait::Cancelled) {
            // An error with an empty result; with use_awaitable the awaiting coroutine sees it as
            // a thrown system_error.
            w.deliver(asio::error::operation_aborted, AcquireResult{});
        } else {
            w.deliver({}, AcquireResult{AcquireStatus::TimedOut, {}});
        }
    }

    template <class Handler>
    void start_wait(Handler handler, std::optional<Duration> timeout) {
        // Read before the handler is moved into the waiter.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto w = std::make_shared<Waiter<Handler>>(std::move(handler));
        // Weak pointers, so neither callback keeps the waiter or the state alive; a callback that
        // outlives either does nothing.
        std::weak_ptr<WaiterBase> weak_waiter = w;
        std::weak_ptr<SemaphoreState> weak_state = weak_from_this();
        // Wired before the waiter is queued; the emitter runs on the waiter's
        // executor, so no cancellation can slip in between.
        if (slot.is_connected()) {
            slot.assign([weak_waiter, weak_state](asio::cancellation_type type) {
                // A signal of type none is not a cancellation.
                if (type == asio::cancellation_type::none) return;
                auto state = weak_state.lock();
                auto waiter = weak_waiter.lock();
                if (state && waiter) state->end_wait(*waiter, EndOfWait::Cancelled);
            });
        }
        // Repeats the caller's quick checks under the lock, since the state may have changed in
        // between.
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            w->deliver({}, AcquireResult{AcquireStatus::Closed, {}});
            return;
        }
        if (permits_ > 0 && queue_.empty()) {
            --permits_;
            lock.unlock();
            w->deliver({}, AcquireResult{AcquireStatus::Acquired, SemaphorePermit(shared_from_this())});
            return;
        }
        // For example, a timeout of zero with no free permit: TimedOut at once, with no timer and
        // no queuing.
        if (timeout && *timeout <= Duration::zero()) {
            lock.unlock();
            w->deliver({}, AcquireResult{AcquireStatus::TimedOut, {}});
            return;
        }
        // `pos` lets end_wait remove this waiter from the middle of the list.
        w->pos = queue_.insert(queue_.end(), w);
        w->queued = true;
        if (timeout) {
            // Armed under the lock, so a release that dequeues the waiter can only cancel it after
            // the wait is issued.
            w->timer.emplace(ex);
            w->timer->expires_after(*timeout);
            w->timer->async_wait([weak_waiter, weak_state](std::error_code ec) {
                if (ec == asio::error::operation_aborted) return;
                auto state = weak_state.lock();
                auto waiter = weak_waiter.lock();
                if (state && waiter) state->end_wait(*waiter, EndOfWait::TimedOut);
            });
        }
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return permits_;
    }
    std::size_t waiters() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    mutable std::mutex mutex_;
    std::size_t permits_;
    bool closed_ = false;
    std::list<std::shared_ptr<WaiterBase>> queue_;
};

}  // namespace detail

// A permit already held is given back before the other one is taken over.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void SemaphorePermit::release() noexcept {
    // Moving state_ out empties the permit first, so a second release or the destructor does
    // nothing.
    if (auto state = std::move(state_)) {
        try {
            state->release(1);
        } catch (...) {
            // Only an allocation failure while waking a waiter can land here;
            // the count itself was already given back.
        }
    }
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

// Queued waiters get Closed. Outstanding permits keep the state alive and can still return their
// count.
AsyncSemaphore::~AsyncSemaphore() { state_->close(); }

namespace {

// Not a coroutine, so the initiation lambda is no temporary inside a
// co_await expression (see runtime/runtime.h).
asio::awaitable<AcquireResult> async_wait(std::shared_ptr<detail::SemaphoreState> state,
                                          std::optional<std::chrono::steady_clock::duration> timeout) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, detail::Signature>(
        [state, timeout](auto handler) { state->start_wait(std::move(handler), timeout); },
        asio::use_awaitable);
}

asio::awaitable<AcquireResult> acquire_from(std::shared_ptr<detail::SemaphoreState> state,
                                            std::optional<std::chrono::steady_clock::duration> timeout) {
    // Quick paths that allocate no waiter. A Closed result carries an empty permit.
    if (state->is_closed()) co_return AcquireResult{AcquireStatus::Closed, {}};
    if (state->try_take()) co_return AcquireResult{AcquireStatus::Acquired, SemaphorePermit(state)};
    auto wait = async_wait(state, timeout);
    co_return co_await std::move(wait);
}

}  // namespace

asio::awaitable<AcquireResult> AsyncSemaphore::acquire(
    std::optional<std::chrono::steady_clock::duration> timeout) {
    // The coroutine takes its own share of the state.
    return acquire_from(state_, timeout);
}

SemaphorePermit AsyncSemaphore::try_acquire() {
    // An empty permit means none could be taken; see try_take's conditions.
    if (state_->try_take()) return SemaphorePermit(state_);
    return {};
}

void AsyncSemaphore::release(std::size_t n) { state_->release(n); }

// Grants are handed on through deliver_after_task rather than posted.
void AsyncSemaphore::release_after_task(std::size_t n) { state_->release(n, true); }

void AsyncSemaphore::close() { state_->close(); }

bool AsyncSemaphore::is_closed() const { return state_->is_closed(); }

std::size_t AsyncSemaphore::available_permits() const { return state_->available(); }

std::size_t AsyncSemaphore::waiter_count() const { return state_->waiters(); }

}  // namespace kestrune
