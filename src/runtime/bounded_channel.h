// A bounded channel from one sending coroutine to one receiving coroutine at
// a time, on any threads. The queue holds at most `capacity` values; a send
// that finds it full waits with its value, so a producer is never more than
// capacity + 1 values ahead of its consumer.
//
// A receive can be bounded by a timeout, decided under the channel's lock:
// a value and the deadline never both win, so a timed-out receive loses
// nothing. Cancelling the awaiting coroutine (operation_aborted) leaves the
// channel as it was; a cancelled send drops its value.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/tracked_handler.h"

namespace kestrune {

enum class SendStatus { Delivered, ReceiverGone, Interrupted };

template <class T>
struct Received {
    enum class Kind { Value, Closed, TimedOut };
    Kind kind = Kind::Closed;
    std::optional<T> value;
};

template <class T>
class BoundedChannel : public std::enable_shared_from_this<BoundedChannel<T>> {
public:
    // A capacity of 0 counts as 1.
    static std::shared_ptr<BoundedChannel> create(std::size_t capacity) {
        return std::shared_ptr<BoundedChannel>(new BoundedChannel(capacity));
    }
    ~BoundedChannel() = default;
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Queues the value, waiting while the queue is full. ReceiverGone after
    // close_receiver, Interrupted after interrupt_sender (the value is dropped).
    asio::awaitable<SendStatus> send(T value) {
        auto self = this->shared_from_this();
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, SendStatus)>(
            [self, v = std::move(value)](auto handler) mutable {
                self->start_send(std::move(handler), std::move(v));
            },
            asio::use_awaitable);
        co_return co_await std::move(wait);
    }

    // The next value; Closed once the sender is closed and the queue empty
    // (or the receiver closed); TimedOut when `timeout` passes first.
    asio::awaitable<Received<T>> receive(
        std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
        auto self = this->shared_from_this();
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Received<T>)>(
            [self, timeout](auto handler) { self->start_receive(std::move(handler), timeout); },
            asio::use_awaitable);
        co_return co_await std::move(wait);
    }

    // Puts a received value back at the front, for the next receive.
    void put_back(T value) {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return;
        queue_.push_front(std::move(value));
    }

    // No more values: a waiting receive, and every later one once the queue
    // is empty, gets Closed.
    void close_sender() noexcept {
        std::unique_ptr<ReceiveWaiter> receiver;
        {
            std::lock_guard lock(mutex_);
            sender_closed_ = true;
            if (queue_.empty()) receiver = std::move(receiver_);
        }
        if (receiver) receiver->complete({}, Received<T>{});
    }

    // The receiving side is gone: queued values are dropped, a waiting send
    // and every later one get ReceiverGone, a waiting receive gets Closed.
    void close_receiver() noexcept {
        std::deque<T> dropped;
        std::optional<T> pending;
        std::unique_ptr<SendWaiter> sender;
        std::unique_ptr<ReceiveWaiter> receiver;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            dropped.swap(queue_);
            pending = std::exchange(pending_, std::nullopt);
            sender = std::move(sender_);
            receiver = std::move(receiver_);
        }
        if (sender) sender->complete({}, SendStatus::ReceiverGone);
        if (receiver) receiver->complete({}, Received<T>{});
    }

    // A waiting send, and every later one, gets Interrupted.
    void interrupt_sender() noexcept {
        std::optional<T> pending;
        std::unique_ptr<SendWaiter> sender;
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
            pending = std::exchange(pending_, std::nullopt);
            sender = std::move(sender_);
        }
        if (sender) sender->complete({}, SendStatus::Interrupted);
    }

    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    bool sender_waiting() const {
        std::lock_guard lock(mutex_);
        return sender_ != nullptr;
    }

private:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Completion always goes through the handler's executor, never inline:
    // the other side may run on any thread (TrackedHandler).
    template <class Signature>
    struct Waiter;
    template <class R>
    struct Waiter<void(std::error_code, R)> {
        virtual ~Waiter() = default;
        virtual void complete(std::error_code ec, R result) = 0;
        virtual void stop_timer() {}
    };
    using SendWaiter = Waiter<void(std::error_code, SendStatus)>;
    using ReceiveWaiter = Waiter<void(std::error_code, Received<T>)>;

    template <class Base, class R, class Handler>
    struct WaiterOf final : Base {
        explicit WaiterOf(Handler h) : handler(std::move(h)) {}
        void complete(std::error_code ec, R result) override {
            stop_timer();
            handler.post(ec, std::move(result));
        }
        void stop_timer() override {
            // Cancelled on the receiver's own executor, where it was armed.
            if (auto t = std::exchange(timer, nullptr)) asio::post(t->get_executor(), [t] { t->cancel(); });
        }

        detail::TrackedHandler<Handler> handler;
        std::shared_ptr<asio::steady_timer> timer;
    };

    template <class Handler>
    void start_send(Handler handler, T value) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_unique<WaiterOf<SendWaiter, SendStatus, Handler>>(std::move(handler));
        std::optional<SendStatus> now;
        std::unique_ptr<ReceiveWaiter> receiver;
        std::optional<T> handed;
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) {
                now = SendStatus::ReceiverGone;
            } else if (interrupted_) {
                now = SendStatus::Interrupted;
            } else if (receiver_) {
                receiver = std::move(receiver_);
                handed.emplace(std::move(value));
                now = SendStatus::Delivered;
            } else if (queue_.size() < capacity_) {
                queue_.push_back(std::move(value));
                // Posted before the mutex goes, when a receive on another
                // thread can take the value (see the end of this function).
                waiter->complete({}, SendStatus::Delivered);
                waiter.reset();
            } else {
                pending_.emplace(std::move(value));
                if (slot.is_connected()) {
                    std::weak_ptr<BoundedChannel> weak = this->shared_from_this();
                    slot.assign([weak](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto self = weak.lock()) self->cancel_send();
                    });
                }
                sender_ = std::move(waiter);
            }
        }
        // The sender's resumption is queued on its executor before the
        // receiver can have the value, so that whatever the receiving side
        // then asks of the sender's executor (a cancel after the last batch)
        // runs after the sender has gone on from this send.
        if (now) waiter->complete({}, *now);
        if (receiver) receiver->complete({}, Received<T>{Received<T>::Kind::Value, std::move(handed)});
    }

    void cancel_send() {
        std::optional<T> dropped;
        std::unique_ptr<SendWaiter> sender;
        {
            std::lock_guard lock(mutex_);
            sender = std::move(sender_);
            if (sender) dropped = std::exchange(pending_, std::nullopt);
        }
        if (sender) sender->complete(asio::error::operation_aborted, SendStatus::Interrupted);
    }

    template <class Handler>
    void start_receive(Handler handler, std::optional<std::chrono::steady_clock::duration> timeout) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto waiter = std::make_unique<WaiterOf<ReceiveWaiter, Received<T>, Handler>>(std::move(handler));
        std::optional<Received<T>> now;
        std::unique_ptr<SendWaiter> sender;
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty()) {
                now.emplace(Received<T>{Received<T>::Kind::Value, std::move(queue_.front())});
                queue_.pop_front();
                if (pending_) {
                    queue_.push_back(std::move(*pending_));
                    pending_.reset();
                    sender = std::move(sender_);
                }
            } else if (sender_closed_ || receiver_closed_) {
                now.emplace();
            } else {
                const uint64_t id = ++receive_id_;
                std::weak_ptr<BoundedChannel> weak = this->shared_from_this();
                if (slot.is_connected()) {
                    slot.assign([weak, id](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto self = weak.lock()) self->end_receive(id, asio::error::operation_aborted);
                    });
                }
                if (timeout) {
                    // The timer lives on the receiver's executor; it is only
                    // touched there (armed here, cancelled through a post).
                    waiter->timer = std::make_shared<asio::steady_timer>(executor, *timeout);
                    waiter->timer->async_wait([weak, id](std::error_code ec) {
                        if (ec) return;
                        if (auto self = weak.lock()) self->end_receive(id, {});
                    });
                }
                receiver_ = std::move(waiter);
            }
        }
        if (sender) sender->complete({}, SendStatus::Delivered);
        if (now) waiter->complete({}, std::move(*now));
    }

    // The receive numbered `id` ends without a value: cancelled (ec set) or
    // timed out; a receive that has already ended is left alone.
    void end_receive(uint64_t id, std::error_code ec) {
        std::unique_ptr<ReceiveWaiter> receiver;
        {
            std::lock_guard lock(mutex_);
            if (id != receive_id_ || !receiver_) return;
            receiver = std::move(receiver_);
        }
        receiver->complete(
            ec, Received<T>{ec ? Received<T>::Kind::Closed : Received<T>::Kind::TimedOut, std::nullopt});
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> queue_;
    std::optional<T> pending_;  // the value of the waiting send
    std::unique_ptr<SendWaiter> sender_;
    std::unique_ptr<ReceiveWaiter> receiver_;
    uint64_t receive_id_ = 0;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    bool interrupted_ = false;
};

}  // namespace kestrune
