#include "runtime/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace kestrune {

namespace {

// One thread-local object, so that a scope finds the thread's state with one
// look-up (in a shared library each look-up of a thread-local is a call).
struct ThreadState {
    bool system_thread = false;
    // How many DriverCall scopes of this thread are open; only the outermost
    // one counts in the shared counts.
    unsigned driver_depth = 0;
};
thread_local ThreadState t_thread;

// Plain atomics with no destructor: they stay usable while exit handlers run.
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_exit_claimed{false};
// Outermost scopes open: the system's threads (the exit waits for these), and
// every other thread (a fork waits for both).
std::atomic<long> g_in_driver{0};
std::atomic<long> g_others_in_driver{0};
// Forks waiting for the calls in progress: no scope is entered meanwhile.
std::atomic<int> g_fork_holds{0};

std::atomic<long>& own_count(const ThreadState& thread) noexcept {
    return thread.system_thread ? g_in_driver : g_others_in_driver;
}

}  // namespace

void mark_system_thread() noexcept { t_thread.system_thread = true; }

bool is_system_thread() noexcept { return t_thread.system_thread; }

bool process_exiting() noexcept { return g_exiting.load(); }

void park_until_process_end() noexcept {
    for (;;) ::pause();
}

// Sequentially consistent on both sides: either the exit (or a fork) sees
// this thread's count, or this thread sees the exit (or the fork) and leaves
// the count as it was. An inner scope finds the thread counted already: it
// only looks for the exit, and on seeing it takes the thread's count away
// before parking.
void DriverCall::enter() noexcept {
    ThreadState& thread = t_thread;
    if (thread.driver_depth == 0) {
        std::atomic<long>& count = own_count(thread);
        for (;;) {
            count.fetch_add(1);
            if (thread.system_thread && g_exiting.load()) {
                count.fetch_sub(1);
                park_until_process_end();
            }
            if (g_fork_holds.load() == 0) break;
            // A fork waits for the calls in progress: this one starts after it.
            count.fetch_sub(1);
            while (g_fork_holds.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    } else if (thread.system_thread && g_exiting.load()) {
        g_in_driver.fetch_sub(1);
        park_until_process_end();
    }
    ++thread.driver_depth;
}

void DriverCall::leave() noexcept {
    ThreadState& thread = t_thread;
    if (--thread.driver_depth == 0) {
        own_count(thread).fetch_sub(1);
        if (thread.system_thread && g_exiting.load()) park_until_process_end();
    } else if (thread.system_thread && g_exiting.load()) {
        g_in_driver.fetch_sub(1);
        park_until_process_end();
    }
}

namespace detail {

bool hold_driver_calls_for_fork(std::chrono::milliseconds wait) noexcept {
    g_fork_holds.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (g_in_driver.load() != 0 || g_others_in_driver.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

void release_driver_calls_after_fork() noexcept { g_fork_holds.fetch_sub(1); }

void reset_driver_calls_in_child() noexcept {
    g_in_driver.store(0);
    g_others_in_driver.store(0);
    g_fork_holds.store(0);
}

}  // namespace detail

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
