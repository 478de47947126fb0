// A blocking wait that something outside its body can stop: a signal whose
// handler raises while the wait runs on the thread that handles signals, or
// a cancel from another thread (an ADBC statement's).
//
// The waiting thread opens a Scope around the wait; the parts of the body
// that start on that thread (a call's limit, a stream's step) register what
// stops them. interrupt() runs every registered stop once, from any thread,
// and stops at once whatever registers later. A wait without a scope costs
// nothing more: nothing is registered.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune {

class WaitInterrupt {
public:
    using Stop = std::function<void()>;

    WaitInterrupt() = default;
    WaitInterrupt(const WaitInterrupt&) = delete;
    WaitInterrupt& operator=(const WaitInterrupt&) = delete;

    // Makes `interrupt` the calling thread's current one for the scope.
    class Scope {
    public:
        explicit Scope(WaitInterrupt& interrupt) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        WaitInterrupt* outer_;
    };

    // Withdraws its stop when it goes.
    class Registration {
    public:
        Registration() = default;
        Registration(WaitInterrupt* owner, uint64_t id) noexcept : owner_(owner), id_(id) {}
        Registration(Registration&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Registration& operator=(Registration&&) = delete;
        ~Registration();

    private:
        WaitInterrupt* owner_ = nullptr;
        uint64_t id_ = 0;
    };

    // The innermost scope's interrupt on the calling thread; null outside any.
    static WaitInterrupt* current() noexcept;

    // `stop` runs once when the wait is interrupted; at once (and nothing is
    // registered) when it has been already. It must not register or withdraw
    // anything itself, and may run on any thread, after its registration has
    // gone too: it reaches what it stops through weak references.
    Registration on_interrupt(Stop stop);
    // From any thread; only the first call acts.
    void interrupt() noexcept;
    bool interrupted() const noexcept;

    // Stops the wait's whole body at its next wait, as a cancellation of
    // the coroutine the wait drives (block_on binds it there). Emitted on the
    // waiting thread's context only. A call whose body is the wait's and
    // that nothing else ends stops through it, with no coroutine of its own
    // to cancel.
    asio::cancellation_signal& body_stop() noexcept { return body_stop_; }

private:
    asio::cancellation_signal body_stop_;
    mutable std::mutex mutex_;
    std::vector<std::pair<uint64_t, Stop>> stops_;
    uint64_t next_id_ = 1;
    bool interrupted_ = false;
};

namespace detail {

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}

template <class T>
asio::awaitable<T> interruptible_in(WaitInterrupt& wait, asio::awaitable<T> work, WaitInterrupt::Stop stop) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the stop, which gives the work up on the waiting thread.
    auto give_up = std::make_shared<asio::cancellation_signal>();
    WaitInterrupt::Registration registration =
        wait.on_interrupt([weak = std::weak_ptr<asio::cancellation_signal>(give_up), stop = std::move(stop)] {
            if (auto live = weak.lock()) {
                stop();
                live->emit(asio::cancellation_type::terminal);
            }
        });
    std::optional<T> out;
    co_await asio::co_spawn(executor, store_into(std::move(work), out),
                            asio::bind_cancellation_slot(give_up->slot(), asio::use_awaitable));
    co_return std::move(*out);
}

}  // namespace detail

// `work` itself outside an interruptible wait. Inside one, an interruption
// runs `stop` (which ends what `work` waits for, or lets it end on its own)
// and gives `work` up at its wait: it ends with operation_aborted. Called
// where the wait's body runs (the wait is looked for here), for work that
// runs on the waiting thread's context, in a wait interrupted from that
// thread (between the steps of its context).
template <class T>
asio::awaitable<T> interruptible(asio::awaitable<T> work, WaitInterrupt::Stop stop) {
    WaitInterrupt* wait = WaitInterrupt::current();
    if (wait == nullptr) return work;
    return detail::interruptible_in(*wait, std::move(work), std::move(stop));
}

// The same for work made before its wait begins: the wait is looked for
// when the work starts.
template <class T>
asio::awaitable<T> interruptible_once_started(asio::awaitable<T> work, WaitInterrupt::Stop stop) {
    co_return co_await interruptible(std::move(work), std::move(stop));
}

}  // namespace kestrune
