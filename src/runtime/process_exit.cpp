#include "runtime/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace kestrune {

namespace {

thread_local bool t_system_thread = false;
// How many DriverCall scopes of this thread are open; only the outermost one
// counts in g_in_driver.
thread_local unsigned t_driver_depth = 0;

// Plain atomics with no destructor: they stay usable while exit handlers run.
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_exit_claimed{false};
std::atomic<long> g_in_driver{0};

}  // namespace

void mark_system_thread() noexcept { t_system_thread = true; }

bool is_system_thread() noexcept { return t_system_thread; }

bool process_exiting() noexcept { return g_exiting.load(); }

void park_until_process_end() noexcept {
    for (;;) ::pause();
}

// Sequentially consistent on both sides: either the exit sees this thread's
// count, or this thread sees the exit and leaves the count as it was. An inner
// scope finds the thread counted already: it only looks for the exit, and on
// seeing it takes the thread's count away before parking.
void DriverCall::enter() noexcept {
    if (t_driver_depth == 0) {
        g_in_driver.fetch_add(1);
        if (g_exiting.load()) {
            g_in_driver.fetch_sub(1);
            park_until_process_end();
        }
    } else if (g_exiting.load()) {
        g_in_driver.fetch_sub(1);
        park_until_process_end();
    }
    ++t_driver_depth;
    counted_ = true;
}

void DriverCall::leave() noexcept {
    if (--t_driver_depth == 0 || g_exiting.load()) {
        g_in_driver.fetch_sub(1);
        if (g_exiting.load()) park_until_process_end();
    }
}

bool begin_process_exit(std::chrono::milliseconds wait) noexcept {
    g_exiting.store(true);
    if (g_exit_claimed.exchange(true)) return g_in_driver.load() == 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (g_in_driver.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kestrune
