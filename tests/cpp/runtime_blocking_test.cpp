// The blocking pool and its join handles: growth up to the bound, reuse of
// idle threads, abnormal ends with their description, abandoned waits and
// shutdown with queued work.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/block_on.h"
#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing_rt::Cancellable;
using testing_rt::Counter;
using testing_rt::Gate;
using testing_rt::wait_until;

RuntimeOptions small_runtime(std::size_t max_blocking, std::chrono::milliseconds keep_alive = 60s) {
    RuntimeOptions o;
    o.worker_threads = 2;
    o.max_blocking_threads = max_blocking;
    o.blocking_keep_alive = keep_alive;
    return o;
}

TEST(RuntimeBlockingPool, GrowsOnlyUpToItsBoundAndQueuesTheRest) {
    Runtime rt(small_runtime(3));
    Gate gate;
    Counter running;
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < 10; ++i) {
        handles.push_back(spawn_blocking(rt, [&, i] {
            running.add();
            gate.wait();
            return i;
        }));
    }
    running.wait_for_at_least(3);
    EXPECT_EQ(rt.blocking().thread_count(), 3u);
    EXPECT_EQ(rt.blocking().queued_count(), 7u);
    gate.open();
    int sum = 0;
    for (auto& h : handles) {
        auto outcome = block_on(rt, std::move(h).join());
        ASSERT_TRUE(outcome.ok());
        sum += outcome.value();
    }
    EXPECT_EQ(sum, 45);
    EXPECT_LE(rt.blocking().thread_count(), 3u);
}

TEST(RuntimeBlockingPool, AnIdleThreadTakesTheNextJobInsteadOfANewThread) {
    Runtime rt(small_runtime(512));
    auto first = block_on(rt, spawn_blocking(rt, [] { return std::this_thread::get_id(); }).join());
    ASSERT_TRUE(first.ok());
    wait_until([&] { return rt.blocking().idle_count() == 1; });
    auto second = block_on(rt, spawn_blocking(rt, [] { return std::this_thread::get_id(); }).join());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(rt.blocking().thread_count(), 1u);
}

TEST(RuntimeBlockingPool, AJobGoesToTheThreadIdleLastAndWakesNoOther) {
    Runtime rt(small_runtime(512));
    // Three threads, then all idle; the one that finished last is idle last.
    Gate gate;
    Counter running;
    std::vector<JoinHandle<std::thread::id>> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(spawn_blocking(rt, [&] {
            running.add();
            gate.wait();
            return std::this_thread::get_id();
        }));
    }
    running.wait_for_at_least(3);
    gate.open();
    for (auto& h : handles) ASSERT_TRUE(block_on(rt, std::move(h).join()).ok());
    wait_until([&] { return rt.blocking().idle_count() == 3; });
    std::thread::id last;
    for (int i = 0; i < 20; ++i) {
        Gate hold;
        auto handle = spawn_blocking(rt, [&] {
            hold.wait();
            return std::this_thread::get_id();
        });
        // The job's own thread left the idle list; the other two were not disturbed.
        EXPECT_EQ(rt.blocking().idle_count(), 2u);
        hold.open();
        auto ran_on = block_on(rt, std::move(handle).join());
        ASSERT_TRUE(ran_on.ok());
        if (i > 0) {
            EXPECT_EQ(ran_on.value(), last) << i;
        }
        last = ran_on.value();
        wait_until([&] { return rt.blocking().idle_count() == 3; });
    }
    EXPECT_EQ(rt.blocking().thread_count(), 3u);
}

TEST(RuntimeBlockingPool, IdleThreadsExitAfterTheKeepAlive) {
    Runtime rt(small_runtime(4, 5ms));
    auto outcome = block_on(rt, spawn_blocking(rt, [] { return 1; }).join());
    ASSERT_TRUE(outcome.ok());
    wait_until([&] { return rt.blocking().thread_count() == 0; });
    // And the pool starts threads again afterwards.
    EXPECT_TRUE(block_on(rt, spawn_blocking(rt, [] { return 2; }).join()).ok());
}

// A task that runs a callable on whichever pool thread takes it.
template <class F>
struct TaskOf final : BlockingTask {
    explicit TaskOf(F f) : f(std::move(f)) {}
    void run() noexcept override { f(); }
    F f;
};

template <class F>
std::unique_ptr<BlockingTask> task_of(F f) {
    return std::make_unique<TaskOf<F>>(std::move(f));
}

// Idle threads whose keep-alive runs out while jobs are handed to them: each
// job runs once, whether its thread was woken in time or had already given up
// waiting, and no thread is lost or left waiting at shutdown.
TEST(RuntimeBlockingPool, HandOffsRacingTheKeepAliveLoseNoJob) {
    constexpr int kSubmitters = 4;
    constexpr int kJobsEach = 2000;
    std::atomic<int> ran{0};
    {
        BlockingPool pool(3, 1ms);
        std::vector<std::thread> submitters;
        for (int t = 0; t < kSubmitters; ++t) {
            submitters.emplace_back([&pool, &ran, t] {
                for (int i = 0; i < kJobsEach; ++i) {
                    auto task = task_of([&ran] { ran.fetch_add(1); });
                    if (i % 2 == 0 && pool.submit_to_idle(task)) continue;
                    ASSERT_TRUE(pool.submit(std::move(task)));
                    // Now and then about as long as the keep-alive, so that
                    // hand-offs meet threads just as they give up.
                    if ((i + t) % 7 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(800 + (i * 37) % 400));
                }
            });
        }
        for (auto& s : submitters) s.join();
        wait_until([&] { return ran.load() == kSubmitters * kJobsEach; });
        pool.shutdown();
        EXPECT_EQ(pool.thread_count(), 0u);
    }
    EXPECT_EQ(ran.load(), kSubmitters * kJobsEach);
}

TEST(RuntimeBlockingPool, SubmitToIdleNeedsAnIdleThreadAndStartsNone) {
    Runtime rt(small_runtime(4));
    std::promise<std::thread::id> ran_on;
    auto task = task_of([&] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_FALSE(rt.blocking().submit_to_idle(task));  // no thread yet
    ASSERT_NE(task, nullptr);                          // still the caller's
    EXPECT_EQ(rt.blocking().thread_count(), 0u);

    auto first = block_on(rt, spawn_blocking(rt, [] { return std::this_thread::get_id(); }).join());
    ASSERT_TRUE(first.ok());
    wait_until([&] { return rt.blocking().idle_count() == 1; });
    EXPECT_TRUE(rt.blocking().submit_to_idle(task));
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(ran_on.get_future().get(), first.value());
    EXPECT_EQ(rt.blocking().thread_count(), 1u);
}

// What a task leaves to run after itself runs next on the same thread, in
// the order left, after the task has ended; followers may leave followers of
// their own. Off a pool thread nothing is taken.
TEST(RuntimeBlockingPool, TasksLeftForAfterTheCurrentOneRunNextOnItsThread) {
    BlockingPool pool(4, 60s);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> ran;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        ran.emplace_back(std::move(what), std::this_thread::get_id());
    };
    std::promise<void> done;
    ASSERT_TRUE(pool.submit(task_of([&] {
        for (std::string name : {"first", "second"}) {
            auto follower = task_of([&, name] {
                note(name);
                if (name != "second") return;
                auto last = task_of([&] {
                    note("left by second");
                    done.set_value();
                });
                EXPECT_TRUE(run_after_current_task(last));
            });
            EXPECT_TRUE(in_pool_task());
            EXPECT_TRUE(run_after_current_task(follower));
            EXPECT_EQ(follower, nullptr);
        }
        note("task");
    })));
    done.get_future().get();
    pool.shutdown();
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0].first, "task");
    EXPECT_EQ(ran[1].first, "first");
    EXPECT_EQ(ran[2].first, "second");
    EXPECT_EQ(ran[3].first, "left by second");
    for (const auto& [what, thread] : ran) EXPECT_EQ(thread, ran[0].second) << what;

    auto outside = task_of([] {});
    EXPECT_FALSE(in_pool_task());
    EXPECT_FALSE(run_after_current_task(outside));
    EXPECT_NE(outside, nullptr);
}

TEST(RuntimeSpawnBlocking, AJobRunsHereOnlyOnABlockingThreadThatRunsNoJob) {
    Runtime rt(small_runtime(8));
    auto here = [&rt] {
        auto handle = run_blocking_here_or_spawn(rt, [] { return std::this_thread::get_id(); });
        auto outcome = block_on(rt, std::move(handle).join());
        return outcome.ok() ? outcome.value() == std::this_thread::get_id() : false;
    };
    // On a thread of the pool that runs no job: right here.
    std::promise<bool> on_pool_thread;
    auto task = task_of([&] { on_pool_thread.set_value(here()); });
    ASSERT_TRUE(rt.blocking().submit(std::move(task)));
    EXPECT_TRUE(on_pool_thread.get_future().get());
    // Inside a job, or on a thread outside the pool: on another thread.
    auto in_job = block_on(rt, spawn_blocking(rt, here).join());
    ASSERT_TRUE(in_job.ok());
    EXPECT_FALSE(in_job.value());
    EXPECT_FALSE(here());
}

struct ThrowsInt {};

TEST(RuntimeSpawnBlocking, AbnormalEndsCarryTheRuntimeDescription) {
    struct Case {
        const char* name;
        std::function<int()> job;
        std::string expected_tail;
    };
    const std::vector<Case> cases = {
        {"exception with text", []() -> int { throw std::runtime_error("boom"); },
         " panicked with message \"boom\""},
        {"text needing escapes", []() -> int { throw std::runtime_error("a\"b\\c\nd"); },
         " panicked with message \"a\\\"b\\\\c\\nd\""},
        {"no text", []() -> int { throw ThrowsInt{}; }, " panicked"},
    };
    Runtime rt(small_runtime(4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = spawn_blocking(rt, c.job);
        const uint64_t id = handle.id();
        auto outcome = block_on(rt, std::move(handle).join());
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.failure().reason, JobFailure::Reason::Panicked);
        EXPECT_EQ(outcome.failure().description(), "task " + std::to_string(id) + c.expected_tail);
    }
}

TEST(RuntimeSpawnBlocking, VoidJobsAndDistinctIds) {
    Runtime rt(small_runtime(4));
    std::atomic<bool> ran{false};
    auto a = spawn_blocking(rt, [&] { ran = true; });
    auto b = spawn_blocking(rt, [] {});
    EXPECT_NE(a.id(), b.id());
    EXPECT_TRUE(block_on(rt, std::move(a).join()).ok());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(block_on(rt, std::move(b).join()).ok());
}

// A value whose destruction is observable: stands for a connection a job opened.
struct Tracked {
    explicit Tracked(std::shared_ptr<Counter> destroyed) : destroyed_(std::move(destroyed)) {}
    Tracked(Tracked&& o) noexcept : destroyed_(std::move(o.destroyed_)) {}
    ~Tracked() {
        if (destroyed_) destroyed_->add();
    }
    std::shared_ptr<Counter> destroyed_;
};

TEST(RuntimeSpawnBlocking, AnAbandonedWaitLeavesTheJobRunningAndDestroysItsResultUnread) {
    Runtime rt(small_runtime(4));
    Gate gate;
    Counter started;
    auto destroyed = std::make_shared<Counter>();
    std::atomic<bool> delivered{false};
    std::atomic<bool> job_finished{false};

    auto handle = spawn_blocking(rt, [&, destroyed] {
        started.add();
        gate.wait();
        job_finished = true;
        return Tracked(destroyed);
    });
    Cancellable<int> waiter(rt.make_strand(),
                            [](JoinHandle<Tracked> h, std::atomic<bool>& seen) -> asio::awaitable<int> {
                                auto outcome = co_await std::move(h).join();
                                seen = true;
                                co_return 0;
                            }(std::move(handle), delivered));
    started.wait_for_at_least(1);
    waiter.cancel();
    // The wait ends while the job is still held at the gate.
    EXPECT_TRUE(testing_rt::ended_by_cancellation(waiter));
    EXPECT_FALSE(job_finished);
    gate.open();
    destroyed->wait_for_at_least(1);
    EXPECT_TRUE(job_finished);
    EXPECT_FALSE(delivered);
}

TEST(RuntimeSpawnBlocking, ShutdownCancelsQueuedJobsAndWaitsForRunningOnes) {
    auto rt = std::make_unique<Runtime>(small_runtime(1));
    Gate gate;
    Counter started;
    auto queued_inputs_freed = std::make_shared<Counter>();
    std::atomic<bool> queued_ran{false};

    auto running = spawn_blocking(*rt, [&] {
        started.add();
        gate.wait();
        return 7;
    });
    auto queued = spawn_blocking(*rt, [&, inputs = Tracked(queued_inputs_freed)] {
        queued_ran = true;
        return 8;
    });
    started.wait_for_at_least(1);
    std::thread stopper([&] { rt->shutdown(); });
    // Shutdown drops the queued job (its inputs go) while the running one holds.
    queued_inputs_freed->wait_for_at_least(1);
    gate.open();
    stopper.join();
    EXPECT_FALSE(queued_ran);

    // The handles outlive their runtime; a private block_on runtime reads them.
    Runtime reader(small_runtime(1));
    auto ran = block_on(reader, std::move(running).join());
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran.value(), 7);
    const uint64_t queued_id = queued.id();
    auto cancelled = block_on(reader, std::move(queued).join());
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.failure().reason, JobFailure::Reason::Cancelled);
    EXPECT_EQ(cancelled.failure().description(), "task " + std::to_string(queued_id) + " was cancelled");

    // After shutdown a job never runs and reports itself cancelled.
    auto late = spawn_blocking(*rt, [] { return 1; });
    EXPECT_EQ(block_on(reader, std::move(late).join()).failure().reason, JobFailure::Reason::Cancelled);
}

TEST(RuntimeSpawnBlocking, JobsAndCoroutinesKnowTheirRuntime) {
    Runtime rt(small_runtime(2));
    EXPECT_EQ(Runtime::current(), nullptr);
    auto in_job = block_on(rt, spawn_blocking(rt, [] { return Runtime::current(); }).join());
    EXPECT_EQ(in_job.value(), &rt);

    auto on_strand = std::make_shared<std::promise<Runtime*>>();
    asio::co_spawn(rt.make_strand(), current_runtime(),
                   [on_strand](std::exception_ptr, Runtime* r) { on_strand->set_value(r); });
    EXPECT_EQ(on_strand->get_future().get(), &rt);
    EXPECT_EQ(block_on(rt, current_runtime()), &rt);
    EXPECT_EQ(Runtime::current(), nullptr);
}

}  // namespace
}  // namespace kestrune
