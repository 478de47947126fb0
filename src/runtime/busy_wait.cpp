/*
 * Caps how many threads may busy-wait at once with a process-wide atomic count, and gives each
 * processor family its spin hint.
 */
#include "runtime/busy_wait.h"

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrune::detail {

namespace {

// Half the processors watch at most; the rest stay for work.
unsigned watcher_limit() noexcept {
    static const unsigned limit = [] {
        const unsigned n = std::thread::hardware_concurrency();
        // hardware_concurrency may report 0 or 1, and both give a limit of 1; with 8 processors, 4
        // may watch.
        return n / 2 == 0 ? 1u : n / 2;
    }();
    return limit;
}

std::atomic<unsigned> g_watchers{0};

}  // namespace

bool enter_watch() noexcept {
    unsigned now = g_watchers.load(std::memory_order_relaxed);
    const unsigned limit = watcher_limit();
    while (now < limit) {
        // On failure compare_exchange_weak reloads `now`, so the loop rechecks the limit against
        // the latest count.
        if (g_watchers.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void leave_watch() noexcept { g_watchers.fetch_sub(1, std::memory_order_relaxed); }

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace kestrune::detail
