// How far a long call has got: the rows its writers or readers have done so
// far, and the total when it is known. The writers add to it from any thread
// without a lock; the caller's side reads it when it reports (the `progress`
// argument of the bulk, table and Arrow methods). A call without such an
// argument has no count, and its writers pass a null pointer by.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace kestrune {

class ProgressCount {
public:
    // Any thread.
    void add(uint64_t rows) noexcept { done_.fetch_add(rows, std::memory_order_relaxed); }
    void set_total(uint64_t total) noexcept { total_.store(total, std::memory_order_relaxed); }

    uint64_t done() const noexcept { return done_.load(std::memory_order_relaxed); }
    std::optional<uint64_t> total() const noexcept {
        const uint64_t total = total_.load(std::memory_order_relaxed);
        if (total == kUnknown) return std::nullopt;
        return total;
    }

private:
    static constexpr uint64_t kUnknown = ~uint64_t{0};
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{kUnknown};
};

// Adds to `count` when there is one.
inline void count_progress(ProgressCount* count, uint64_t rows) noexcept {
    if (count != nullptr) count->add(rows);
}

}  // namespace kestrune
