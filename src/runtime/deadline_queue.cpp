/*
 * Keeps one DeadlineQueue per io_context as an asio service and drives all its deadlines from one
 * timer armed for the earliest entry. add arms the timer only when the new deadline comes before
 * the armed one. on_timer takes every due entry under the lock, rearms for the next one, then
 * fires them unlocked. shut_down marks the queue ended, so later adds store nothing and a late
 * timer wake fires nothing.
 */
#include "runtime/deadline_queue.h"

#include <vector>

namespace kestrune {

namespace {

class DeadlineService final : public asio::execution_context::service {
public:
    using key_type = DeadlineService;
    static asio::execution_context::id id;

    explicit DeadlineService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), queue(static_cast<asio::io_context&>(ctx)) {}
    void shutdown() override { queue.shut_down(); }

    DeadlineQueue queue;
};

asio::execution_context::id DeadlineService::id;

}  // namespace

DeadlineQueue& DeadlineQueue::of(asio::io_context& context) {
    return asio::use_service<DeadlineService>(context).queue;
}

DeadlineQueue::Ticket DeadlineQueue::add(Clock::time_point when, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    // The number is taken even when ended, so tickets stay distinct; in the key it also orders
    // equal times by insertion.
    const Ticket ticket{when, next_++};
    if (ended_) return ticket;
    pending_.emplace(Key{when, ticket.number}, std::move(fire));
    if (!armed_ || when < *armed_) arm_locked(when);
    return ticket;
}

void DeadlineQueue::remove(Ticket ticket) noexcept {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto entry = pending_.find(Key{ticket.when, ticket.number});
    if (entry == pending_.end()) return;
    dropped = std::move(entry->second);
    pending_.erase(entry);
    // The timer stays armed: once due, it finds nothing and arms for the next.
}

void DeadlineQueue::arm_locked(Clock::time_point when) {
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this](std::error_code ec) {
        if (!ec) on_timer();
    });
}

void DeadlineQueue::on_timer() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        armed_.reset();
        if (ended_) return;
        const Clock::time_point now = Clock::now();
        while (!pending_.empty() && pending_.begin()->first.first <= now) {
            auto first = pending_.begin();
            due.push_back(std::move(first->second));
            pending_.erase(first);
        }
        if (!pending_.empty()) arm_locked(pending_.begin()->first.first);
    }
    // Running the callbacks outside the lock lets them add or remove deadlines without
    // deadlocking.
    for (auto& fire : due) fire();
}

void DeadlineQueue::shut_down() noexcept {
    std::map<Key, std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(pending_);
    try {
        timer_.cancel();
    } catch (...) {
        // The context is ending: its handlers are destroyed with it.
    }
}

}  // namespace kestrune
