// A checkout that outlives one job: a checked-out connection together with
// the statement running on it (a cursor), held across many blocking jobs by a
// stream, a procedure stream or a table transfer.
//
// The value is move-only and has one owner at a time: the stream between
// jobs, a job while it runs (it is moved into the job and handed back with
// the job's result). Only the owner can release it, so a statement is never
// freed while a job still runs on it: a job whose result nobody waits for any
// more releases the checkout itself when it ends.
//
// Releasing frees the statement first, then gives the connection back to its
// pool, or, once the statement has been cancelled, takes the connection out
// of the pool for good and disconnects it. A StatementCanceller reaches the
// statement from any other thread, also while a job fetches on it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/pool.h"

namespace kestrune {

namespace detail {

// What the holder shares with its cancellers: the statement handle while it
// lives and whether a cancel has been sent. The mutex is held for SQLCancel
// and for freeing the statement, never for the work a job does on it.
struct HeldStatement {
    std::mutex mutex;
    SQLHSTMT statement = SQL_NULL_HSTMT;
    bool cancelled = false;
};

// Gives the connection back to its pool, or detaches and disconnects it.
void give_back_held(HandedOutConnection connection, bool disconnect) noexcept;

}  // namespace detail

// Cancels a held checkout's statement from any thread. Copies share one target.
class StatementCanceller {
public:
    StatementCanceller() = default;
    explicit StatementCanceller(std::shared_ptr<detail::HeldStatement> state) noexcept
        : state_(std::move(state)) {}

    // The first call sends one SQLCancel while the statement still lives
    // (its result ignored) and marks the connection to be disconnected at
    // release; later calls, and calls after the release, do nothing.
    void cancel() const noexcept;
    bool cancelled() const noexcept;

private:
    std::shared_ptr<detail::HeldStatement> state_;
};

// Cursor: move-only, owns one statement (SQLHSTMT statement() const), frees
// it when destroyed. RowCursor and the CALL cursor qualify.
template <class Cursor>
class HeldCheckout {
public:
    HeldCheckout() = default;
    HeldCheckout(HandedOutConnection connection, Cursor cursor)
        : connection_(std::move(connection)),
          cursor_(std::make_unique<Cursor>(std::move(cursor))),
          state_(std::make_shared<detail::HeldStatement>()) {
        state_->statement = cursor_->statement();
    }
    HeldCheckout(HeldCheckout&& other) noexcept
        : connection_(std::move(other.connection_)),
          cursor_(std::move(other.cursor_)),
          state_(std::move(other.state_)) {}
    HeldCheckout& operator=(HeldCheckout&& other) noexcept {
        if (this != &other) {
            release();
            connection_ = std::move(other.connection_);
            cursor_ = std::move(other.cursor_);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~HeldCheckout() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }
    Cursor& cursor() noexcept { return *cursor_; }
    const Cursor& cursor() const noexcept { return *cursor_; }
    SQLHDBC connection() const noexcept { return connection_.connection().handle(); }
    // The pooled connection itself, for a watch (core/call_watch.h) that may
    // take it out of its pool while a job works on it.
    HandedOutConnection& handed_out() noexcept { return connection_; }

    StatementCanceller canceller() const noexcept { return StatementCanceller(state_); }
    void cancel() noexcept { canceller().cancel(); }
    bool cancelled() const noexcept { return canceller().cancelled(); }

    // Frees the statement, then returns the connection (or disconnects it
    // after a cancel). The value is empty afterwards; a second call does nothing.
    void release() noexcept {
        if (!state_) return;
        bool disconnect = false;
        {
            // Under the mutex: a cancel from another thread either ran
            // before (and asked for the disconnect) or finds no statement.
            std::lock_guard lock(state_->mutex);
            cursor_.reset();
            state_->statement = SQL_NULL_HSTMT;
            disconnect = state_->cancelled;
        }
        state_.reset();
        detail::give_back_held(std::move(connection_), disconnect);
    }

private:
    HandedOutConnection connection_;
    std::unique_ptr<Cursor> cursor_;
    std::shared_ptr<detail::HeldStatement> state_;
};

}  // namespace kestrune
