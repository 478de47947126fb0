#include "core/held_checkout.h"

#include "core/statement.h"

namespace kestrune {

namespace detail {

void give_back_held(HandedOutConnection connection, bool disconnect) noexcept {
    if (!connection) return;
    if (!disconnect) {
        release_pooled_connection(std::move(connection));
        return;
    }
    // A cancelled statement leaves the connection in a state nobody should
    // inherit: it leaves the pool's count and is closed here.
    std::optional<PooledConnection> detached = detach_pooled_connection(std::move(connection));
    if (detached) detached->close();
}

void HeldStatement::cancel_returned(SQLHSTMT, bool) noexcept {
    std::unique_ptr<DeferredRelease> left;
    {
        std::lock_guard lock(mutex);
        cancel_on_its_way = false;
        left = std::move(after_cancel);
    }
    cancel_back.notify_all();
    // `left` goes here: the statement is freed and the connection closed.
}

}  // namespace detail

void StatementCanceller::cancel() const noexcept {
    if (!state_) return;
    SQLHSTMT statement = SQL_NULL_HSTMT;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled || state_->statement == SQL_NULL_HSTMT) return;
        state_->cancelled = true;
        state_->cancel_on_its_way = true;
        statement = state_->statement;
    }
    send_cancel(statement, state_);
}

bool StatementCanceller::cancelled() const noexcept {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace kestrune
