// The deadline queue: deadlines fire in their order on the context's threads,
// a removed one never fires, and an earlier one added after a later one is
// not kept waiting behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/deadline_queue.h"
#include "runtime/runtime.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineQueue::Clock;

struct Fired {
    std::mutex mutex;
    std::vector<int> order;

    auto recorder(int n) {
        return [this, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    }
    std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return order;
    }
};

std::vector<int> wait_for_count(Fired& fired, std::size_t count) {
    const auto deadline = Clock::now() + 10s;
    while (fired.snapshot().size() < count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return fired.snapshot();
}

TEST(RuntimeDeadlineQueue, DeadlinesFireInTheirOrderAndARemovedOneNever) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    DeadlineQueue& queue = DeadlineQueue::of(rt.context());
    EXPECT_EQ(&queue, &DeadlineQueue::of(rt.context()));
    Fired fired;
    const auto now = Clock::now();
    queue.add(now + 60ms, fired.recorder(3));
    const auto removed = queue.add(now + 40ms, fired.recorder(99));
    queue.add(now + 20ms, fired.recorder(1));  // earlier than what is armed: re-arms
    queue.add(now + 40ms, fired.recorder(2));
    queue.remove(removed);
    queue.remove(removed);  // twice is harmless
    EXPECT_EQ(wait_for_count(fired, 3), (std::vector<int>{1, 2, 3}));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.snapshot().size(), 3u);
}

TEST(RuntimeDeadlineQueue, AQueueWhoseContextEndsFiresNothing) {
    Fired fired;
    {
        Runtime rt(RuntimeOptions{.worker_threads = 1});
        DeadlineQueue::of(rt.context()).add(Clock::now() + 50ms, fired.recorder(1));
        rt.shutdown();
    }
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(fired.snapshot().empty());
}

}  // namespace
}  // namespace kestrune
