#include "runtime/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace kestrune {

namespace {

thread_local bool t_system_thread = false;

// Plain atomics with no destructor: they stay usable while exit handlers run.
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_exit_claimed{false};

}  // namespace

namespace detail {

// One system thread's driver calls in progress, on a cache line of its own.
// Slots are never freed (threads may still use them while exit handlers run);
// a thread that ends leaves its slot to the next thread that starts.
struct alignas(64) DriverSlot {
    std::atomic<long> inside{0};
    std::atomic<bool> taken{false};
    DriverSlot* next = nullptr;  // set before the slot is listed, then fixed
};

}  // namespace detail

namespace {

using detail::DriverSlot;

std::atomic<DriverSlot*> g_slots{nullptr};

DriverSlot* claim_slot() {
    for (DriverSlot* slot = g_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        bool free = false;
        if (slot->taken.compare_exchange_strong(free, true)) return slot;
    }
    auto* slot = new DriverSlot;
    slot->taken.store(true, std::memory_order_relaxed);
    DriverSlot* head = g_slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (
        !g_slots.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    return slot;
}

// The slot a system thread holds, given back when the thread ends.
struct ThreadSlot {
    DriverSlot* slot = nullptr;
    ~ThreadSlot() {
        if (slot) slot->taken.store(false, std::memory_order_release);
    }
};

thread_local ThreadSlot t_slot;

long calls_in_drivers() noexcept {
    long total = 0;
    for (DriverSlot* slot = g_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next)
        total += slot->inside.load();
    return total;
}

}  // namespace

void mark_system_thread() noexcept {
    t_system_thread = true;
    if (!t_slot.slot) t_slot.slot = claim_slot();
}

namespace detail {
DriverSlot* this_thread_driver_slot() noexcept { return t_slot.slot; }
}  // namespace detail

bool is_system_thread() noexcept { return t_system_thread; }

bool process_exiting() noexcept { return g_exiting.load(); }

void park_until_process_end() noexcept {
    for (;;) ::pause();
}

// Sequentially consistent on both sides: either the exit sees this thread's
// count, or this thread sees the exit and leaves the count as it was.
void DriverCall::enter() noexcept {
    slot_->inside.fetch_add(1);
    if (g_exiting.load()) {
        slot_->inside.fetch_sub(1);
        park_until_process_end();
    }
}

void DriverCall::leave() noexcept {
    slot_->inside.fetch_sub(1);
    if (g_exiting.load()) park_until_process_end();
}

bool begin_process_exit(std::chrono::milliseconds wait) noexcept {
    g_exiting.store(true);
    if (g_exit_claimed.exchange(true)) return calls_in_drivers() == 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (calls_in_drivers() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kestrune
