// Long conversions that let the interpreter lock go now and then.
//
// A large result becomes Python objects under the lock, for hundreds of
// milliseconds at a time. Done on a thread other than the event loop's, such
// a conversion paces itself: at its safe points it lets the lock go once its
// slice has passed, so that the loop's thread (which asks for the lock after
// the interpreter's switch interval) is never held up for the whole result.
#pragma once

#include <chrono>

namespace kestrune::binding {

// For the scope, pace_lock() on this thread lets the lock go once every
// `slice`. The thread must hold the lock throughout, except inside pace_lock.
class LockPacing {
public:
    explicit LockPacing(std::chrono::microseconds slice) noexcept;
    ~LockPacing();
    LockPacing(const LockPacing&) = delete;
    LockPacing& operator=(const LockPacing&) = delete;

private:
    bool outer_active_;
    std::chrono::microseconds outer_slice_;
    std::chrono::steady_clock::time_point outer_until_;
};

namespace detail {
extern thread_local bool t_pacing_active;
void pace_lock_slow() noexcept;
}  // namespace detail

// A safe point of a long conversion: no borrowed reference or half-made
// object is visible to other threads. Nearly free outside a LockPacing scope.
inline void pace_lock() noexcept {
    if (detail::t_pacing_active) detail::pace_lock_slow();
}

}  // namespace kestrune::binding
