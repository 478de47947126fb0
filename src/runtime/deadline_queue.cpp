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
    const Ticket ticket = next_++;
    if (ended_) return ticket;
    pending_.emplace(Key{when, ticket}, std::move(fire));
    when_of_.emplace(ticket, when);
    if (!armed_ || when < *armed_) arm_locked(when);
    return ticket;
}

void DeadlineQueue::remove(Ticket ticket) noexcept {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto found = when_of_.find(ticket);
    if (found == when_of_.end()) return;
    auto entry = pending_.find(Key{found->second, ticket});
    if (entry != pending_.end()) {
        dropped = std::move(entry->second);
        pending_.erase(entry);
    }
    when_of_.erase(found);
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
            when_of_.erase(first->first.second);
            due.push_back(std::move(first->second));
            pending_.erase(first);
        }
        if (!pending_.empty()) arm_locked(pending_.begin()->first.first);
    }
    for (auto& fire : due) fire();
}

void DeadlineQueue::shut_down() noexcept {
    std::map<Key, std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(pending_);
    when_of_.clear();
    try {
        timer_.cancel();
    } catch (...) {
        // The context is ending: its handlers are destroyed with it.
    }
}

}  // namespace kestrune
