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

// Calls `ready` until it returns true (then true) or `limit` has passed, or
// at once when too many threads are watching (then false).
template <class Ready>
bool watch_until(Ready&& ready, std::chrono::microseconds limit) {
    if (!detail::enter_watch()) return false;
    struct Leave {
        ~Leave() { detail::leave_watch(); }
    } leave;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        for (int i = 0; i < 32; ++i) detail::cpu_relax();
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

}  // namespace kestrune
