// The serial executor: a dispatched handler runs on the calling thread when
// the chain is free and queues behind the running one otherwise, posted
// handlers go to a worker, no two handlers of a chain ever overlap, and a
// coroutine on it starts on the spawning thread and goes on on the thread of
// the blocking job it awaited. Also the bound on busy-waiting threads.
#include <gtest/gtest.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "runtime/busy_wait.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/serial_executor.h"
#include "runtime/spawn_blocking.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

using testing_rt::Cancellable;
using testing_rt::Counter;
using testing_rt::Gate;

const RuntimeOptions kTwoWorkers{.worker_threads = 2};

TEST(RuntimeSerialExecutor, DispatchRunsHereWhenFreeAndPostGoesToAWorker) {
    Runtime rt(kTwoWorkers);
    SerialExecutor ex(rt.context());
    const auto here = std::this_thread::get_id();

    std::thread::id dispatched_on;
    bool inside_chain = false;
    asio::dispatch(ex, [&] {
        dispatched_on = std::this_thread::get_id();
        inside_chain = ex.running_in_this_thread();
    });
    EXPECT_EQ(dispatched_on, here);  // ran before dispatch returned
    EXPECT_TRUE(inside_chain);
    EXPECT_FALSE(ex.running_in_this_thread());

    std::promise<std::thread::id> posted_on;
    asio::post(ex, [&] { posted_on.set_value(std::this_thread::get_id()); });
    EXPECT_NE(posted_on.get_future().get(), here);
}

TEST(RuntimeSerialExecutor, ADispatchWhileAnotherThreadRunsTheChainRunsAfterItOnThatThread) {
    Runtime rt(kTwoWorkers);
    SerialExecutor ex(rt.context());
    Gate entered, release;
    std::promise<std::thread::id> second_ran_on;
    std::thread::id first_thread;
    std::thread first([&] {
        first_thread = std::this_thread::get_id();
        asio::dispatch(ex, [&] {
            entered.open();
            release.wait();
        });
    });
    entered.wait();
    bool ran_inline = false;
    asio::dispatch(ex, [&] {
        ran_inline = true;
        second_ran_on.set_value(std::this_thread::get_id());
    });
    EXPECT_FALSE(ran_inline);  // queued behind the running handler
    release.open();
    const std::thread::id ran_on = second_ran_on.get_future().get();
    first.join();
    EXPECT_EQ(ran_on, first_thread);
}

TEST(RuntimeSerialExecutor, AHeldChainRunsItsFirstHandlerThenWhatWasQueuedBehindIt) {
    Runtime rt(kTwoWorkers);
    for (const bool on_worker : {false, true}) {
        SCOPED_TRACE(on_worker ? "handed to a worker" : "run here");
        SerialExecutor ex(rt.context());
        std::vector<int> order;  // written only inside the chain
        std::promise<std::thread::id> second_ran_on;
        ex.hold_with([&] { order.push_back(1); });
        // Queued behind the first from another thread; a dispatch does not
        // run it at once either: the chain is held.
        std::thread([&] {
            asio::post(ex, [&] { order.push_back(2); });
            asio::dispatch(ex, [&] {
                order.push_back(3);
                second_ran_on.set_value(std::this_thread::get_id());
            });
        }).join();
        EXPECT_TRUE(order.empty());
        if (on_worker)
            ex.post_held();
        else
            ex.run_held();
        const std::thread::id ran_on = second_ran_on.get_future().get();
        EXPECT_EQ(ran_on == std::this_thread::get_id(), !on_worker);
        std::promise<std::vector<int>> seen;
        asio::post(ex, [&] { seen.set_value(order); });
        EXPECT_EQ(seen.get_future().get(), (std::vector<int>{1, 2, 3}));
    }
}

TEST(RuntimeSerialExecutor, HandlersNeverOverlapAndNoneIsLost) {
    Runtime rt(kTwoWorkers);
    SerialExecutor ex(rt.context());
    constexpr int kThreads = 6;
    constexpr int kEach = 3000;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int plain_counter = 0;  // written only inside the chain
    Counter done;
    auto handler = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++plain_counter;
        inside.fetch_sub(1);
        done.add();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if ((i + t) % 3 == 0)
                    asio::post(ex, handler);
                else
                    asio::dispatch(ex, [&] {
                        handler();
                        // A dispatch from inside the chain runs at once, nested.
                        asio::dispatch(ex, [&] { ++plain_counter; });
                    });
            }
        });
    }
    for (auto& t : threads) t.join();
    done.wait_for_at_least(kThreads * kEach);
    std::promise<int> final_count;
    asio::post(ex, [&] { final_count.set_value(plain_counter); });
    const int dispatched = kThreads * kEach / 3 * 2;  // those with (i + t) % 3 != 0
    EXPECT_EQ(final_count.get_future().get(), kThreads * kEach + dispatched);
    EXPECT_EQ(overlaps.load(), 0);
}

asio::awaitable<std::vector<std::thread::id>> threads_of_a_job_wait(Runtime& rt, Gate& job_may_end) {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    std::thread::id job_thread;
    auto handle = spawn_blocking(rt, [&] {
        job_may_end.wait();
        job_thread = std::this_thread::get_id();
    });
    auto join = std::move(handle).join();
    auto outcome = co_await std::move(join);
    EXPECT_TRUE(outcome.ok());
    seen.push_back(job_thread);
    seen.push_back(std::this_thread::get_id());
    co_return seen;
}

TEST(RuntimeSerialExecutor, ACoroutineStartsHereAndGoesOnOnTheThreadOfTheJobItAwaited) {
    Runtime rt(kTwoWorkers);
    Gate job_may_end;
    Cancellable<std::vector<std::thread::id>> run(SerialExecutor(rt.context()),
                                                  threads_of_a_job_wait(rt, job_may_end));
    // The coroutine ran here up to its wait for the job, so the job's end
    // finds it waiting.
    job_may_end.open();
    const auto seen = run.get();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::this_thread::get_id());
    EXPECT_EQ(seen[2], seen[1]);
}

asio::awaitable<int> wait_forever(OneshotReceiver<int> rx) {
    auto value = co_await rx.receive();
    co_return value.value_or(-1);
}

TEST(RuntimeSerialExecutor, ACancellationEmitEndsAWaitOnTheChain) {
    Runtime rt(kTwoWorkers);
    auto [tx, rx] = make_oneshot<int>();
    Cancellable<int> run(SerialExecutor(rt.context()), wait_forever(std::move(rx)));
    run.cancel();
    EXPECT_TRUE(testing_rt::ended_by_cancellation(run));
}

TEST(RuntimeBusyWait, AtMostHalfTheProcessorsWatchAtOnce) {
    const unsigned half = std::thread::hardware_concurrency() / 2;
    const unsigned limit = half == 0 ? 1 : half;
    unsigned entered = 0;
    while (entered <= limit && detail::enter_watch()) ++entered;
    EXPECT_EQ(entered, limit);
    // A watch beyond the bound gives up at once, even for a ready event.
    EXPECT_FALSE(watch_until([] { return true; }, std::chrono::microseconds(100)));
    for (unsigned i = 0; i < entered; ++i) detail::leave_watch();
    EXPECT_TRUE(watch_until([] { return true; }, std::chrono::microseconds(100)));
    int calls = 0;
    EXPECT_FALSE(watch_until([&] { return ++calls < 0; }, std::chrono::microseconds(200)));
    EXPECT_GT(calls, 1);
}

}  // namespace
}  // namespace kestrune
