/*
 * Turns a pool's atomic counters into a plain PoolStats value and renders that value as one line
 * of text. PoolCounters::waited folds each queued wait into three counters: a wait count, a
 * nanosecond total and a running maximum. read_into copies every counter into the stats and turns
 * the two wait sums into seconds. pool_stats_text then appends each field as name=value in a fixed
 * order, and closed_total supplies the sum over all close reasons.
 */
#include "core/pool_stats.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <string_view>

namespace kestrune {

namespace {

// Divides by 1e9, so 1500000000 ns reads as 1.5; totals above 2^53 ns may round in the double.
double seconds_of(uint64_t nanoseconds) noexcept { return static_cast<double>(nanoseconds) / 1e9; }

// The shortest text that reads back as the same double, with ".0" on a whole
// number so that it reads as seconds, not as a count.
std::string seconds_text(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    std::string shown(text, written.ptr);
    // Only output made of digits and a sign, such as "2" or "-0", gets ".0" appended, making
    // "2.0"; "0.5" or "1e+20" already hold other characters and stay as written.
    if (shown.find_first_not_of("-0123456789") == std::string::npos) shown += ".0";
    return shown;
}

}  // namespace

uint64_t PoolStats::closed_total() const noexcept {
    // Starting from uint64_t{0} keeps the sum in 64 bits; a plain 0 would make std::accumulate add
    // in int.
    return std::accumulate(closed_by.begin(), closed_by.end(), uint64_t{0});
}

std::string pool_stats_text(const PoolStats& stats) {
    std::string text = "PoolStats(";
    auto field = [&text](std::string_view name, const std::string& value) {
        // The first field follows the opening parenthesis directly, and every later one gets the
        // ", " separator.
        if (text.back() != '(') text += ", ";
        text.append(name).append("=").append(value);
    };
    auto count = [&field](std::string_view name, uint64_t value) { field(name, std::to_string(value)); };
    count("max_size", stats.max_size);
    count("size", stats.size);
    count("idle", stats.idle);
    count("in_use", stats.in_use);
    count("opening", stats.opening);
    count("waiting", stats.waiting);
    count("checkouts", stats.checkouts);
    count("checkouts_waited", stats.checkouts_waited);
    field("wait_total", seconds_text(stats.wait_total));
    field("wait_longest", seconds_text(stats.wait_longest));
    count("checkout_timeouts", stats.checkout_timeouts);
    count("opened", stats.opened);
    count("open_failures", stats.open_failures);
    // The sum of the six per-reason counts printed after it, all taken from the same stats value.
    count("closed", stats.closed_total());
    count("closed_dead", stats.closed(PoolCloseReason::Dead));
    count("closed_tainted", stats.closed(PoolCloseReason::Tainted));
    count("closed_cancelled", stats.closed(PoolCloseReason::Cancelled));
    count("closed_after_limit", stats.closed(PoolCloseReason::AfterLimit));
    count("closed_with_pool", stats.closed(PoolCloseReason::WithPool));
    count("closed_expired", stats.closed(PoolCloseReason::Expired));
    text += ")";
    return text;
}

void PoolCounters::waited(Clock::duration waited) noexcept {
    const auto ns = static_cast<uint64_t>(
        std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(), 0));
    bump(waited_);
    wait_total_ns_.fetch_add(ns, std::memory_order_relaxed);
    uint64_t longest = wait_longest_ns_.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads longest, so the loop retries only while this wait
    // still beats the stored maximum; a larger concurrent wait ends it. Spurious failures of the
    // weak form are retried the same way.
    while (ns > longest && !wait_longest_ns_.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
    }
}

// Each load is separate, so under traffic a snapshot can show a wait already counted in
// checkouts_waited whose time is not yet in wait_total.
void PoolCounters::read_into(PoolStats& stats) const noexcept {
    stats.checkouts = checkouts_.load(std::memory_order_relaxed);
    stats.checkouts_waited = waited_.load(std::memory_order_relaxed);
    stats.wait_total = seconds_of(wait_total_ns_.load(std::memory_order_relaxed));
    stats.wait_longest = seconds_of(wait_longest_ns_.load(std::memory_order_relaxed));
    stats.checkout_timeouts = timeouts_.load(std::memory_order_relaxed);
    stats.opened = opened_.load(std::memory_order_relaxed);
    stats.open_failures = open_failures_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < kPoolCloseReasons; ++i)
        stats.closed_by[i] = closed_by_[i].load(std::memory_order_relaxed);
}

}  // namespace kestrune
