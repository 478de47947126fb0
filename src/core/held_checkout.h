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
// statement from any other thread, also while a job fetches on it; its
// SQLCancel goes out on a cancel thread (core/cancel_sender.h), so that a
// driver whose cancel blocks holds no one who asked for it. A release while
// that cancel is on its way leaves the pool at once and hands the freeing of
// the statement and the disconnect to the cancel's thread, which does them
// once the driver has answered: a statement is never freed under its cancel.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "core/cancel_sender.h"
#include "core/pool.h"
#include "errors/result.h"

namespace kestrune {

namespace detail {

// A release left to a cancel's thread: what it holds goes as it is destroyed.
class DeferredRelease {
public:
    virtual ~DeferredRelease() = default;
};

// What the holder shares with its cancellers: the statement handle while it
// lives, whether a cancel has been asked for and whether it is on its way.
// The mutex is held for freeing the statement, never for SQLCancel nor for
// the work a job does on the statement.
struct HeldStatement final : CancelOrder {
    std::mutex mutex;
    std::condition_variable cancel_back;  // the driver answered the cancel
    SQLHSTMT statement = SQL_NULL_HSTMT;
    bool cancelled = false;
    bool cancel_on_its_way = false;
    std::unique_ptr<DeferredRelease> after_cancel;

    // Runs the release left behind, if any, once the mutex is let go.
    void cancel_returned(SQLHSTMT statement, bool succeeded) noexcept override;
};

// Gives the connection back to its pool, or detaches and disconnects it.
void give_back_held(HandedOutConnection connection, bool disconnect) noexcept;

// The cursor and the connection of a release that waits for a cancel: the
// connection has left the pool already; both go once the cancel is back.
template <class Cursor>
class HeldRelease final : public DeferredRelease {
public:
    HeldRelease(std::unique_ptr<Cursor>&& cursor, HandedOutConnection&& connection) noexcept
        : cursor_(std::move(cursor)), connection_(std::move(connection)) {}
    ~HeldRelease() override {
        cursor_.reset();
        give_back_held(std::move(connection_), true);
    }

private:
    std::unique_ptr<Cursor> cursor_;
    HandedOutConnection connection_;
};

}  // namespace detail

// Cancels a held checkout's statement from any thread. Copies share one target.
class StatementCanceller {
public:
    StatementCanceller() = default;
    explicit StatementCanceller(std::shared_ptr<detail::HeldStatement> state) noexcept
        : state_(std::move(state)) {}

    // The first call sends one SQLCancel while the statement still lives
    // (from a cancel thread, its result ignored) and marks the connection to
    // be disconnected at release; later calls, and calls after the release,
    // do nothing. Never waits for the driver.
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
    // For a CallWatch::Job that works on the held statement: a cancel the
    // driver refuses takes this connection out of its pool.
    HandedOutConnection& handed_out() noexcept { return connection_; }

    StatementCanceller canceller() const noexcept { return StatementCanceller(state_); }
    void cancel() noexcept { canceller().cancel(); }
    bool cancelled() const noexcept { return canceller().cancelled(); }

    // Frees the statement, then returns the connection (or disconnects it
    // after a cancel). The value is empty afterwards; a second call does
    // nothing. While a cancel is on its way the connection leaves the pool
    // now and the rest is left to the cancel's thread.
    void release() noexcept {
        if (!state_) return;
        bool disconnect = false;
        {
            // Under the mutex: a cancel from another thread either came
            // before (and asked for the disconnect) or finds no statement.
            std::unique_lock lock(state_->mutex);
            if (state_->cancel_on_its_way && leave_to_cancel()) {
                state_->statement = SQL_NULL_HSTMT;
                lock.unlock();
                state_.reset();
                return;
            }
            // Without memory to leave it behind, the release waits for the answer.
            state_->cancel_back.wait(lock, [this] { return !state_->cancel_on_its_way; });
            cursor_.reset();
            state_->statement = SQL_NULL_HSTMT;
            disconnect = state_->cancelled;
        }
        state_.reset();
        detail::give_back_held(std::move(connection_), disconnect);
    }

private:
    // The state's mutex held.
    bool leave_to_cancel() noexcept {
        // Its statement's end is not confirmed: the pool may open another meanwhile.
        connection_.leave_pool();
        std::unique_ptr<detail::HeldRelease<Cursor>> left;
        try {
            left = std::make_unique<detail::HeldRelease<Cursor>>(std::move(cursor_), std::move(connection_));
        } catch (...) {
            return false;
        }
        state_->after_cancel = std::move(left);
        return true;
    }

    HandedOutConnection connection_;
    std::unique_ptr<Cursor> cursor_;
    std::shared_ptr<detail::HeldStatement> state_;
};

// The opened statement of a job that a call's cancel reached
// (CallWatch::Job::hand_over): freed, and its connection disconnected rather
// than pooled or handed on. Gives back the refusal.
template <class Cursor>
EngineError discard_cancelled(HandedOutConnection connection, Cursor cursor, Status refusal) noexcept {
    { Cursor freed = std::move(cursor); }
    detail::give_back_held(std::move(connection), true);
    return std::move(refusal).error();
}

}  // namespace kestrune
