// The start queue: held chains pushed while a thread is taking starts run on
// that thread one after the other, and only the last may run its job there;
// a start pushed while the last one runs wakes another thread; the taker is
// an idle blocking thread when there is one, else a worker, never the pushing
// thread; a start that throws leaves the rest of its chain to a worker and
// the other starts to the taker.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "runtime/serial_executor.h"
#include "runtime/spawn_blocking.h"
#include "runtime/start_queue.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

using testing_rt::Counter;
using testing_rt::Gate;

// What one start saw when it ran.
struct Seen {
    int index;
    std::thread::id thread;
    bool may_run_job_here;  // not counted as running a job: its own job may run on this thread
    bool on_blocking_thread;
};

class Starts {
public:
    explicit Starts(Runtime& rt) : rt_(rt) {}

    // A held chain whose first handler records what it sees, then runs `also`.
    SerialExecutor held(
        int index, std::function<void()> also = [] {}) {
        SerialExecutor ex(rt_.context());
        ex.hold_with([this, index, also = std::move(also)] {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(Seen{index, std::this_thread::get_id(), kestrune::detail::t_jobs_running == 0,
                                     rt_.blocking().owns_current_thread()});
            }
            ran_.add();
            also();
        });
        return ex;
    }

    std::vector<Seen> wait_for(int count) {
        ran_.wait_for_at_least(count);
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    Runtime& rt_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    Counter ran_;
};

// The only worker of `rt` waits on `release`: a taker posted to it meanwhile
// has not begun when this returns.
void occupy_the_worker(Runtime& rt, Gate& release) {
    Gate entered;
    asio::post(rt.context(), [&] {
        entered.open();
        release.wait();
    });
    entered.wait();
}

TEST(RuntimeStartQueue, StartsQueuedWhileAThreadIsAskedToTakeThemRunThereInOrderAndOnlyTheLastMayRunItsJob) {
    Runtime rt({.worker_threads = 1});
    StartQueue queue(rt);
    Starts starts(rt);
    Gate release;
    occupy_the_worker(rt, release);  // and no blocking thread yet: the worker is asked
    constexpr int kStarts = 5;
    for (int i = 0; i < kStarts; ++i) queue.push(starts.held(i));
    release.open();

    const std::vector<Seen> seen = starts.wait_for(kStarts);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kStarts));
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].index, i);
        EXPECT_EQ(seen[i].thread, seen[0].thread);
        EXPECT_EQ(seen[i].may_run_job_here, i == kStarts - 1);
    }
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    rt.shutdown();
}

TEST(RuntimeStartQueue, AStartPushedWhileTheLastOneRunsIsTakenByAnotherThread) {
    Runtime rt({.worker_threads = 2});
    StartQueue queue(rt);
    Starts starts(rt);
    Gate first_running, release_first;
    queue.push(starts.held(0, [&] {
        first_running.open();
        release_first.wait();
    }));
    first_running.wait();
    // Were it queued behind the first start, this would wait for ever.
    queue.push(starts.held(1));
    const std::vector<Seen> seen = starts.wait_for(2);
    release_first.open();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].thread, seen[0].thread);
    EXPECT_TRUE(seen[0].may_run_job_here);
    EXPECT_TRUE(seen[1].may_run_job_here);
    rt.shutdown();
}

TEST(RuntimeStartQueue, AnIdleBlockingThreadTakesTheStartsElseAWorkerNeverThePushingThread) {
    for (const bool idle_blocking_thread : {true, false}) {
        SCOPED_TRACE(idle_blocking_thread ? "an idle blocking thread" : "no blocking thread");
        Runtime rt({.worker_threads = 1});
        StartQueue queue(rt);
        Starts starts(rt);
        if (idle_blocking_thread) {
            std::promise<void> ran;
            spawn_blocking(rt, [&] { ran.set_value(); });
            ran.get_future().get();
            testing_rt::wait_until([&] { return rt.blocking().idle_count() == 1; });
        }
        queue.push(starts.held(0));
        const std::vector<Seen> seen = starts.wait_for(1);
        EXPECT_EQ(seen[0].on_blocking_thread, idle_blocking_thread);
        EXPECT_NE(seen[0].thread, std::this_thread::get_id());
        rt.shutdown();
    }
}

TEST(RuntimeStartQueue, AStartThatThrowsHandsTheRestOfItsChainToAWorkerAndTheQueueGoesOn) {
    Runtime rt({.worker_threads = 1});
    StartQueue queue(rt);
    Starts starts(rt);
    Gate release;
    occupy_the_worker(rt, release);
    SerialExecutor throwing = starts.held(0, [] { throw std::runtime_error("a failing first step"); });
    std::promise<void> rest_of_chain;
    asio::post(throwing, [&] { rest_of_chain.set_value(); });  // queued behind the first step
    queue.push(throwing);
    queue.push(starts.held(1));
    release.open();

    const std::vector<Seen> seen = starts.wait_for(2);
    EXPECT_EQ(seen[1].index, 1);
    rest_of_chain.get_future().get();
    rt.shutdown();
}

}  // namespace
}  // namespace kestrune
