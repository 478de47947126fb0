#include "binding/lock_pacing.h"

#include <thread>
#include <utility>

#include "binding/gil.h"

namespace kestrune::binding {

namespace detail {

namespace {
// Long enough for a woken waiter to be scheduled and take the lock.
constexpr std::chrono::microseconds kHandOver{100};
}  // namespace

thread_local bool t_pacing_active = false;

namespace {
thread_local std::chrono::microseconds t_slice{0};
thread_local std::chrono::steady_clock::time_point t_until{};
thread_local unsigned t_calls = 0;
}  // namespace

void pace_lock_slow() noexcept {
    // The clock is read every few dozen safe points only.
    if (++t_calls % 32 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < t_until) return;
    {
        // A thread waiting for the lock asks the holder to let it go only
        // when no other thread took it for a whole switch interval; this
        // thread, taking it back at once, would count as such a switch and
        // keep the waiter out for good. So it stays away for a moment, in
        // which a waiter (woken as the lock is let go) takes it.
        ReleaseGil let_go;
        std::this_thread::sleep_for(kHandOver);
    }
    t_until = std::chrono::steady_clock::now() + t_slice;
}

}  // namespace detail

LockPacing::LockPacing(std::chrono::microseconds slice) noexcept
    : outer_active_(std::exchange(detail::t_pacing_active, true)),
      outer_slice_(std::exchange(detail::t_slice, slice)),
      outer_until_(std::exchange(detail::t_until, std::chrono::steady_clock::now() + slice)) {}

LockPacing::~LockPacing() {
    detail::t_pacing_active = outer_active_;
    detail::t_slice = outer_slice_;
    detail::t_until = outer_until_;
}

}  // namespace kestrune::binding
