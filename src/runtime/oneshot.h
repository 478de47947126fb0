// A one-value channel between threads: any thread sends once, a coroutine
// awaits the value. Dropping the sender unsent closes the channel; dropping the
// receiver makes a later send destroy the value at once, on the sending thread.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/tracked_handler.h"

namespace kestrune {

// How a send completes a waiting receiver: queued on the receiver's executor,
// or on the sending thread when that executor allows it (for a sender that
// holds no lock and can run the receiver's next step, such as a blocking job
// that has ended).
enum class Resume : bool { Queued, HereIfFree };

namespace detail {

template <class T>
class OneshotState {
public:
    using Signature = void(std::error_code, std::optional<T>);

    // Returns the value back when nobody can receive it any more, so the
    // caller destroys it outside the lock.
    std::optional<T> send(T value, Resume resume) {
        std::unique_ptr<WaiterBase> waiter;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || sent_ || sender_gone_) return std::optional<T>(std::move(value));
            sent_ = true;
            if (!waiter_) {
                value_.emplace(std::move(value));
                return std::nullopt;
            }
            waiter = std::move(waiter_);
        }
        waiter->complete({}, std::optional<T>(std::move(value)), resume);
        return std::nullopt;
    }

    void close_sender() noexcept {
        std::unique_ptr<WaiterBase> waiter;
        {
            std::lock_guard lock(mutex_);
            sender_gone_ = true;
            if (sent_) return;
            waiter = std::move(waiter_);
        }
        if (waiter) waiter->complete({}, std::nullopt, Resume::Queued);
    }

    void close_receiver() noexcept {
        std::optional<T> unread;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            if (value_) {
                unread.emplace(std::move(*value_));
                value_.reset();
            }
        }
        // `unread` is destroyed here, outside the lock.
    }

    bool receiver_alive() const {
        std::lock_guard lock(mutex_);
        return !receiver_gone_;
    }

    // Ready: the value (engaged) or closed (disengaged). Not ready: nullopt outer.
    std::optional<std::optional<T>> try_take() {
        std::lock_guard lock(mutex_);
        if (value_) {
            std::optional<std::optional<T>> ready(std::in_place, std::in_place, std::move(*value_));
            value_.reset();
            return ready;
        }
        if (sender_gone_ && !sent_) return std::optional<std::optional<T>>(std::optional<T>());
        if (sent_) return std::optional<std::optional<T>>(std::optional<T>());  // already taken
        return std::nullopt;
    }

    template <class Handler>
    void wait(Handler handler, std::shared_ptr<OneshotState> self) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler));
        // The slot is wired before the waiter is published: the emitter runs on
        // the waiter's own executor, so it cannot fire in between.
        if (slot.is_connected()) {
            std::weak_ptr<OneshotState> weak = self;
            slot.assign([weak](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto state = weak.lock()) state->cancel_wait();
            });
        }
        std::optional<T> ready;
        bool complete_now = false;
        {
            std::lock_guard lock(mutex_);
            if (value_) {
                ready.emplace(std::move(*value_));
                value_.reset();
                complete_now = true;
            } else if (sent_ || sender_gone_) {
                complete_now = true;
            } else {
                waiter_ = std::move(waiter);
            }
        }
        if (complete_now) waiter->complete({}, std::move(ready), Resume::Queued);
    }

private:
    struct WaiterBase {
        virtual ~WaiterBase() = default;
        virtual void complete(std::error_code ec, std::optional<T> value, Resume resume) = 0;
    };

    template <class Handler>
    struct Waiter final : WaiterBase {
        explicit Waiter(Handler h) : handler(std::move(h)) {}
        void complete(std::error_code ec, std::optional<T> value, Resume resume) override {
            if (resume == Resume::HereIfFree)
                handler.dispatch(ec, std::move(value));
            else
                handler.post(ec, std::move(value));
        }
        TrackedHandler<Handler> handler;
    };

    void cancel_wait() {
        std::unique_ptr<WaiterBase> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = std::move(waiter_);
        }
        // The receiver stays open: a value sent later waits for the next receive.
        if (waiter) waiter->complete(asio::error::operation_aborted, std::nullopt, Resume::Queued);
    }

    mutable std::mutex mutex_;
    std::optional<T> value_;
    std::unique_ptr<WaiterBase> waiter_;
    bool sent_ = false;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Delivers the value; false when the receiver is gone (the value is then
    // destroyed before send returns). A sender sends at most once.
    bool send(T value, Resume resume = Resume::Queued) {
        if (!state_) return false;
        auto state = std::move(state_);
        auto back = state->send(std::move(value), resume);
        return !back.has_value();
    }

    bool receiver_alive() const { return state_ && state_->receiver_alive(); }

private:
    void close() noexcept {
        if (state_) std::exchange(state_, nullptr)->close_sender();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // Waits for the value; nullopt when the sender went away without sending.
    // Cancellable through the awaiting coroutine's cancellation slot (it then
    // throws operation_aborted and the receiver stays usable).
    asio::awaitable<std::optional<T>> receive() { return receive_from(state_); }

    // Without waiting: the value when it has arrived.
    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        auto ready = state_->try_take();
        if (!ready) return std::nullopt;
        return std::move(*ready);
    }

private:
    // Takes the state by value so the awaitable does not depend on `this`.
    static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<detail::OneshotState<T>> state) {
        if (!state) co_return std::nullopt;
        if (auto ready = state->try_take()) co_return std::move(*ready);
        // The wait is made in a statement of its own (see runtime/runtime.h).
        auto wait = async_wait(state);
        co_return co_await std::move(wait);
    }

    static asio::awaitable<std::optional<T>> async_wait(std::shared_ptr<detail::OneshotState<T>> state) {
        return asio::async_initiate<const asio::use_awaitable_t<>&,
                                    typename detail::OneshotState<T>::Signature>(
            [state](auto handler) { state->wait(std::move(handler), state); }, asio::use_awaitable);
    }

    void close() noexcept {
        if (state_) std::exchange(state_, nullptr)->close_receiver();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kestrune
