/*
 * Implements CallTrace's notes and the per-thread chain of CallTraceSlots. Statement text, rows
 * and SQLSTATE are guarded by one mutex, while the connection wait and id are relaxed atomics that
 * any thread may update. Each slot links itself on top of the thread's chain when built and
 * restores the previous top when destroyed; offer writes a trace into the shared_ptr the top slot
 * refers to.
 */
#include "core/call_trace.h"

namespace kestrune {

namespace {

double seconds_of(CallTrace::Clock::duration d) noexcept { return std::chrono::duration<double>(d).count(); }

thread_local CallTraceSlot* t_slot = nullptr;

}  // namespace

CallTrace::CallTrace(std::string method, std::shared_ptr<CallObserver> observer)
    : method_(std::move(method)),
      observer_(std::move(observer)),
      start_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
      began_(Clock::now()) {}

double CallTrace::elapsed() const noexcept { return seconds_of(Clock::now() - began_); }

void CallTrace::name_statement(std::string_view sql) {
    std::lock_guard lock(mutex_);
    statement_.assign(sql);
}

std::string CallTrace::statement() const {
    std::lock_guard lock(mutex_);
    return statement_;
}

void CallTrace::checked_out(Clock::duration waited, uint64_t connection_id) noexcept {
    // Waits add up over all of a call's checkouts; a failed checkout (id 0) keeps the last
    // connection id.
    waited_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(),
                         std::memory_order_relaxed);
    if (connection_id != 0) connection_id_.store(connection_id, std::memory_order_relaxed);
}

double CallTrace::connection_wait() const noexcept {
    return seconds_of(std::chrono::nanoseconds(waited_ns_.load(std::memory_order_relaxed)));
}

void CallTrace::ended(std::optional<int64_t> rows, std::string_view sqlstate) {
    std::lock_guard lock(mutex_);
    rows_ = rows;
    sqlstate_.assign(sqlstate);
}

std::optional<int64_t> CallTrace::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

std::string CallTrace::sqlstate() const {
    std::lock_guard lock(mutex_);
    return sqlstate_;
}

CallTraceSlot::CallTraceSlot(std::shared_ptr<CallTrace>& into) noexcept : into_(into), outer_(t_slot) {
    t_slot = this;
}

CallTraceSlot::~CallTraceSlot() { t_slot = outer_; }

void CallTraceSlot::offer(std::shared_ptr<CallTrace> trace) noexcept {
    if (t_slot != nullptr) t_slot->into_ = std::move(trace);
}

}  // namespace kestrune
