// A short busy wait for something another thread is about to do.
//
// Waking a sleeping thread costs tens of microseconds, more on a virtual
// machine, which is as long as a short statement takes. A thread that expects
// its event that soon watches for it instead, for a bounded time, and only
// while few other threads are watching, so that spare processors are never
// all spent on watching.
#pragma once

#include <chrono>

namespace kestrune {

namespace detail {
bool enter_watch() noexcept;  // false when enough threads watch already
void leave_watch() noexcept;
void cpu_relax() noexcept;
}  // namespace detail

// A place among the watchers for the scope; false when enough threads watch
// already.
class WatchTurn {
public:
    WatchTurn() noexcept : held_(detail::enter_watch()) {}
    ~WatchTurn() {
        if (held_) detail::leave_watch();
    }
    WatchTurn(const WatchTurn&) = delete;
    WatchTurn& operator=(const WatchTurn&) = delete;
    explicit operator bool() const noexcept { return held_; }

private:
    bool held_;
};

// Calls `ready` until it returns true (then true) or `limit` has passed, or
// at once when too many threads are watching (then false).
template <class Ready>
bool watch_until(Ready&& ready, std::chrono::microseconds limit) {
    WatchTurn turn;
    if (!turn) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        for (int i = 0; i < 32; ++i) detail::cpu_relax();
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

}  // namespace kestrune
