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

}  // namespace detail

void StatementCanceller::cancel() const noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->statement == SQL_NULL_HSTMT) return;
    state_->cancelled = true;
    (void)cancel_statement(state_->statement);
}

bool StatementCanceller::cancelled() const noexcept {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace kestrune
