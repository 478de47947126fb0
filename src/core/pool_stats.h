// What a connection pool reports about itself: its state at one moment and
// what it has done since it was made. The counters are relaxed atomics that
// the call paths bump where they already pass, so counting costs a call no
// lock and no ordering; a reader may see one call's counts a moment apart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune {

// Why a connection of the pool was closed.
enum class PoolCloseReason : uint8_t {
    Dead,        // reported dead by its liveness read at checkout
    Tainted,     // given back holding a statement the driver would not free
    Cancelled,   // taken out of the pool by a cancelled statement or stream
    AfterLimit,  // left the pool busy in a statement a limit could not stop
    WithPool,    // closed with the pool, or given back to a closed pool
    Expired,     // idle or given back after expire_connections
};
inline constexpr std::size_t kPoolCloseReasons = 6;

// The state (gauges) and counters of one pool, as one plain value.
struct PoolStats {
    uint64_t max_size = 0;  // max(pool_size, 1), fixed
    uint64_t size = 0;      // connections open that belong to the pool: idle or in use
    uint64_t idle = 0;
    uint64_t in_use = 0;   // handed out, or being checked for liveness
    uint64_t opening = 0;  // connections being opened for the pool
    uint64_t waiting = 0;  // checkouts waiting for a free connection

    uint64_t checkouts = 0;         // begun, whatever their end
    uint64_t checkouts_waited = 0;  // found no free connection and queued
    double wait_total = 0;          // seconds spent queued, by all of them
    double wait_longest = 0;        // seconds, the longest single wait
    uint64_t checkout_timeouts = 0;
    uint64_t opened = 0;
    uint64_t open_failures = 0;
    std::array<uint64_t, kPoolCloseReasons> closed_by{};  // by PoolCloseReason

    uint64_t closed(PoolCloseReason reason) const noexcept {
        return closed_by[static_cast<std::size_t>(reason)];
    }
    uint64_t closed_total() const noexcept;
};

// "PoolStats(max_size=4, size=2, idle=1, ..., closed_expired=0)": every field
// in declaration order, the waits in seconds.
std::string pool_stats_text(const PoolStats& stats);

// The counters a pool bumps on its paths. Every operation is relaxed: the
// values order nothing, and a snapshot needs no agreement between them.
class PoolCounters {
public:
    using Clock = std::chrono::steady_clock;

    void checkout_begun() noexcept { bump(checkouts_); }
    void checkout_timed_out() noexcept { bump(timeouts_); }
    void opened() noexcept { bump(opened_); }
    void open_failed() noexcept { bump(open_failures_); }
    void closed(PoolCloseReason reason, uint64_t n = 1) noexcept {
        closed_by_[static_cast<std::size_t>(reason)].fetch_add(n, std::memory_order_relaxed);
    }
    // One checkout queued for `waited`.
    void waited(Clock::duration waited) noexcept;

    // A queued wait, timed from its start to the end of the scope, also when
    // the awaiting coroutine is abandoned in it.
    class QueuedWait {
    public:
        explicit QueuedWait(PoolCounters& counters) noexcept : counters_(counters), began_(Clock::now()) {}
        ~QueuedWait() { counters_.waited(Clock::now() - began_); }
        QueuedWait(const QueuedWait&) = delete;
        QueuedWait& operator=(const QueuedWait&) = delete;

    private:
        PoolCounters& counters_;
        Clock::time_point began_;
    };

    // Fills the counter fields of `stats`.
    void read_into(PoolStats& stats) const noexcept;

private:
    static void bump(std::atomic<uint64_t>& counter) noexcept {
        counter.fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> checkouts_{0};
    std::atomic<uint64_t> waited_{0};
    std::atomic<uint64_t> wait_total_ns_{0};
    std::atomic<uint64_t> wait_longest_ns_{0};
    std::atomic<uint64_t> timeouts_{0};
    std::atomic<uint64_t> opened_{0};
    std::atomic<uint64_t> open_failures_{0};
    std::array<std::atomic<uint64_t>, kPoolCloseReasons> closed_by_{};
};

}  // namespace kestrune
