// An executor that runs one coroutine chain's handlers one at a time, like a
// strand of the runtime's io_context, but runs a dispatched handler on the
// calling thread whenever no other handler of the chain is running, whichever
// thread that is. A blocking job that ends can so resume the operation that
// waits for it on its own thread instead of waking a runtime worker.
//
// A chain can also be started held: its first handler is queued and nothing
// of the chain runs until the holder runs the queue on a thread of its choice
// (or hands it to a worker); handlers queued meanwhile, such as a
// cancellation, run after the first one.
//
// Posted handlers (blocking.never: asio::post, cancellation emits) are queued
// and run by a runtime worker, or by the thread that is running the chain at
// that moment, never at the same time as another handler of the chain.
#pragma once

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrune {

namespace detail {

class SerialState : public std::enable_shared_from_this<SerialState> {
public:
    explicit SerialState(asio::io_context::executor_type io) : io_(std::move(io)) {}

    struct Handler {
        virtual ~Handler() = default;
        virtual void run() = 0;
    };

    template <class F>
    struct HandlerOf final : Handler {
        explicit HandlerOf(F f) : function(std::move(f)) {}
        void run() override { std::move(function)(); }
        F function;
    };

    template <class F>
    void execute(F&& f, bool never) {
        using Fn = std::decay_t<F>;
        if (!never && running_here()) {
            Fn function(std::forward<F>(f));
            std::move(function)();
            return;
        }
        bool run_inline = false;
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            if (!never && !locked_) {
                locked_ = run_inline = true;
            } else {
                queue_.push_back(std::make_unique<HandlerOf<Fn>>(Fn(std::forward<F>(f))));
                schedule = !locked_;
                locked_ = true;
            }
        }
        if (run_inline) {
            Fn function(std::forward<F>(f));
            run_then_drain(&function);
        } else if (schedule) {
            asio::post(io_, [self = shared_from_this()] { self->run_then_drain<void>(nullptr); });
        }
    }

    // Queues `f` as the first handler of a chain that has not run yet and
    // keeps the chain for the caller (see run_held, post_held).
    template <class F>
    void hold_with(F&& f) {
        using Fn = std::decay_t<F>;
        std::lock_guard lock(mutex_);
        queue_.push_back(std::make_unique<HandlerOf<Fn>>(Fn(std::forward<F>(f))));
        locked_ = true;
    }
    // Runs the held chain's queue on the calling thread.
    void run_held() { run_then_drain<void>(nullptr); }
    // Hands the held chain's queue to a runtime worker.
    void post_held() {
        asio::post(io_, [self = shared_from_this()] { self->run_then_drain<void>(nullptr); });
    }

    bool running_here() const noexcept;
    asio::io_context::executor_type inner() const noexcept { return io_; }

private:
    // Runs `first` (when given), then every queued handler, with this chain
    // marked as running on the calling thread; lets go of the chain when the
    // queue is empty. A handler that throws hands the rest to a worker.
    template <class Fn>
    void run_then_drain(Fn* first) {
        Scope scope(this);
        try {
            if constexpr (!std::is_void_v<Fn>) {
                if (first) std::move (*first)();
            }
            for (;;) {
                std::unique_ptr<Handler> next;
                {
                    std::lock_guard lock(mutex_);
                    if (queue_.empty()) {
                        locked_ = false;
                        return;
                    }
                    next = std::move(queue_.front());
                    queue_.pop_front();
                }
                next->run();
            }
        } catch (...) {
            hand_rest_to_worker();
            throw;
        }
    }

    // Marks the chain as running on this thread for the scope.
    struct Scope {
        explicit Scope(const SerialState* state);
        ~Scope();
        const SerialState* previous;
    };

    void hand_rest_to_worker() noexcept;

    asio::io_context::executor_type io_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Handler>> queue_;
    bool locked_ = false;  // a thread runs the chain, or a worker is asked to
};

}  // namespace detail

class SerialExecutor {
public:
    explicit SerialExecutor(asio::io_context& context)
        : state_(std::make_shared<detail::SerialState>(context.get_executor())) {}

    asio::io_context& query(asio::execution::context_t) const noexcept { return state_->inner().context(); }
    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    SerialExecutor require(asio::execution::blocking_t::never_t) const {
        return SerialExecutor(state_, true);
    }
    SerialExecutor require(asio::execution::blocking_t::possibly_t) const {
        return SerialExecutor(state_, false);
    }

    template <class F>
    void execute(F&& f) const {
        state_->execute(std::forward<F>(f), never_);
    }

    // True on the thread that is running one of the chain's handlers.
    bool running_in_this_thread() const noexcept { return state_->running_here(); }

    // A chain started held: `f` is queued first and nothing of the chain
    // runs until run_held() (on the calling thread) or post_held() (on a
    // runtime worker). Only on a chain that has not run yet; call one of the
    // two exactly once.
    template <class F>
    void hold_with(F&& f) const {
        state_->hold_with(std::forward<F>(f));
    }
    void run_held() const { state_->run_held(); }
    void post_held() const { state_->post_held(); }

    friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
        return a.state_ == b.state_ && a.never_ == b.never_;
    }
    friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

private:
    SerialExecutor(std::shared_ptr<detail::SerialState> state, bool never)
        : state_(std::move(state)), never_(never) {}

    std::shared_ptr<detail::SerialState> state_;
    bool never_ = false;
};

}  // namespace kestrune
