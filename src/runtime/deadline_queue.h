// Many deadlines on one timer per io_context. A deadline later than the
// earliest one pending arms nothing, so calls that all carry the same limit
// cost a lock and an insertion each rather than a timer of their own, whose
// arming and cancelling would wake a thread of the context every time.
// A removed deadline never fires; the timer, once due, runs the deadlines
// that have come (on a thread of the context, outside the queue's lock) and
// arms itself for the next one.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune {

class DeadlineQueue {
public:
    using Clock = std::chrono::steady_clock;
    // Names a deadline by its place in the queue, so that removing it is one
    // look-up and adding it one insertion.
    struct Ticket {
        Clock::time_point when;
        uint64_t number = 0;
    };

    explicit DeadlineQueue(asio::io_context& context) : timer_(context) {}
    DeadlineQueue(const DeadlineQueue&) = delete;
    DeadlineQueue& operator=(const DeadlineQueue&) = delete;

    // The queue of `context`, made on first use and ended with the context.
    static DeadlineQueue& of(asio::io_context& context);

    // `fire` runs once `when` has come, unless removed first.
    Ticket add(Clock::time_point when, std::function<void()> fire);
    void remove(Ticket ticket) noexcept;

    // The context is ending: nothing fires any more.
    void shut_down() noexcept;

private:
    using Key = std::pair<Clock::time_point, uint64_t>;

    void arm_locked(Clock::time_point when);
    void on_timer();

    std::mutex mutex_;
    std::map<Key, std::function<void()>> pending_;
    asio::steady_timer timer_;  // used under the mutex only
    std::optional<Clock::time_point> armed_;
    uint64_t next_ = 1;
    bool ended_ = false;
};

}  // namespace kestrune
