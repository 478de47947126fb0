// What one call of an engine that has call listeners notes about itself on
// its way: when it began, the time it waited for connections and which one
// it used, its statement's text, and how its body ended (rows, SQLSTATE).
// A call of an engine without listeners has no trace and notes nothing.
//
// The trace reaches whoever reports the call's end (the asyncio bridge's
// delivery, the blocking wait) through a CallTraceSlot: the body offers its
// trace to the innermost slot of the thread it starts on, and the reporter
// finds it there once the call has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// Who is told of the call's end; the Python side (bridge/call_events_py.h)
// keeps its listeners in one.
class CallObserver {
public:
    virtual ~CallObserver() = default;
};

class CallTrace {
public:
    using Clock = std::chrono::steady_clock;

    // `observer`: who is told when the call ends.
    CallTrace(std::string method, std::shared_ptr<CallObserver> observer);

    const std::string& method() const noexcept { return method_; }
    CallObserver& observer() const noexcept { return *observer_; }
    // Seconds since the epoch when the call began (time.time()'s clock).
    double start() const noexcept { return start_; }
    // Seconds from the call's start to now.
    double elapsed() const noexcept;

    // The statement's text as given (unmasked), set once the call knows it;
    // empty when it runs none of its own.
    void name_statement(std::string_view sql);
    std::string statement() const;

    // A checkout of the call: `waited` from its start to its end, and the
    // id of the connection it gave (0 when it failed). From any thread.
    void checked_out(Clock::duration waited, uint64_t connection_id) noexcept;
    double connection_wait() const noexcept;
    // The last connection the call used; 0 when it used none.
    uint64_t connection_id() const noexcept { return connection_id_.load(std::memory_order_relaxed); }

    // The body's end: the rows it returned or changed (where known), or the
    // SQLSTATE of its failure (empty: none).
    void ended(std::optional<int64_t> rows, std::string_view sqlstate);
    std::optional<int64_t> rows() const;
    std::string sqlstate() const;

private:
    std::string method_;
    std::shared_ptr<CallObserver> observer_;
    double start_;
    Clock::time_point began_;
    std::atomic<int64_t> waited_ns_{0};
    std::atomic<uint64_t> connection_id_{0};
    // The statement and the body's end: written by the body, read by the
    // reporter, which an ended time limit can make run before the body ends.
    mutable std::mutex mutex_;
    std::string statement_;
    std::optional<int64_t> rows_;
    std::string sqlstate_;
};

// Where a trace goes when a body starts on this thread while the slot lives:
// the innermost slot takes it. The bridge opens one around each start of an
// operation, the blocking wait one around its body.
class CallTraceSlot {
public:
    explicit CallTraceSlot(std::shared_ptr<CallTrace>& into) noexcept;
    ~CallTraceSlot();
    CallTraceSlot(const CallTraceSlot&) = delete;
    CallTraceSlot& operator=(const CallTraceSlot&) = delete;

    // Hands `trace` to the innermost slot of this thread (dropped when none).
    static void offer(std::shared_ptr<CallTrace> trace) noexcept;

private:
    std::shared_ptr<CallTrace>& into_;
    CallTraceSlot* outer_;
};

}  // namespace kestrune
