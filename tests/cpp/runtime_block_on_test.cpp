// block_on from a plain thread, and the one-value channel that carries job
// results between threads.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/block_on.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/shared_context.h"
#include "runtime/spawn_blocking.h"
#include "runtime/tracked_handler.h"
#include "runtime/wait_interrupt.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

RuntimeOptions one_worker() {
    RuntimeOptions o;
    o.worker_threads = 1;
    return o;
}

TEST(RuntimeBlockOn, ReturnsTheValueAfterTimersAndJobs) {
    Runtime rt(one_worker());
    const auto caller = std::this_thread::get_id();
    auto work = [](Runtime& rt, std::thread::id caller) -> asio::awaitable<std::string> {
        // The coroutine itself runs on the calling thread...
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        // ...and its blocking work on the runtime's pool.
        auto handle = spawn_blocking(rt, [caller] { return std::this_thread::get_id() != caller; });
        auto job = co_await std::move(handle).join();
        co_return job.ok() && job.value() ? std::string("done") : std::string("wrong thread");
    };
    EXPECT_EQ(block_on(rt, work(rt, caller)), "done");
    EXPECT_EQ(Runtime::current(), nullptr);
}

// A wait with a poll calls it now and then, outside the runtime; an
// interruption from the poll stops the interruptible work the body waits on
// and gives it up, and whatever registers afterwards is stopped at once.
TEST(RuntimeBlockOn, APollCanInterruptTheWorkTheWaitIsOn) {
    Runtime rt(one_worker());
    WaitInterrupt interrupt;
    int polls = 0;
    bool outside = false;
    const WaitPoll poll = [&] {
        outside = Runtime::current() == nullptr;
        if (++polls == 2) interrupt.interrupt();
    };
    bool stopped = false;
    auto sleep = [](std::chrono::seconds length) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, length);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 1;
    };
    const auto started = std::chrono::steady_clock::now();
    {
        WaitInterrupt::Scope scope(interrupt);
        EXPECT_THROW(block_on(rt, interruptible(sleep(30s), [&] { stopped = true; }), &poll),
                     std::system_error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(polls, 2);
    EXPECT_TRUE(outside);
    EXPECT_TRUE(stopped);
    bool late = false;
    WaitInterrupt::Registration registration = interrupt.on_interrupt([&] { late = true; });
    EXPECT_TRUE(late);
    EXPECT_EQ(WaitInterrupt::current(), nullptr);
}

TEST(RuntimeBlockOn, VoidAndExceptionsPassThrough) {
    Runtime rt(one_worker());
    bool ran = false;
    block_on(rt, [](bool& r) -> asio::awaitable<void> {
        r = true;
        co_return;
    }(ran));
    EXPECT_TRUE(ran);
    EXPECT_THROW(block_on(rt,
                          []() -> asio::awaitable<int> {
                              throw std::runtime_error("fault in the body");
                              co_return 1;
                          }()),
                 std::runtime_error);
}

TEST(RuntimeBlockOn, WorksFromABlockingJobOfTheSameRuntime) {
    // The procedure calls drive a pool checkout from inside their job.
    Runtime rt(one_worker());
    auto outcome =
        block_on(rt, spawn_blocking(rt, [&rt] {
                         return block_on(rt, spawn_blocking(rt, [] { return 41; }).join()).value() + 1;
                     }).join());
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), 42);
}

// A waiter completed from another thread hands its share of the context's
// work over with the completion. Were the completing thread to keep it until
// it lets go of the waiter, its release could be the context's last work
// while the context's owner (block_on) already sees the coroutine done and
// destroys the context under it. So once the completion has run the context
// has no work left, though the completed waiter still stands.
TEST(RuntimeTrackedHandler, ACompletionTakesItsShareOfTheContextsWorkAlong) {
    asio::io_context ctx;
    int got = 0;
    auto bound = asio::bind_executor(ctx.get_executor(), [&got](int value) { got = value; });
    detail::TrackedHandler<decltype(bound)> waiter(std::move(bound));
    std::thread([&waiter] { waiter.post(7); }).join();
    ctx.run_for(2s);  // returns at once when the work runs out
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(ctx.stopped());
}

// A waiter parked on a shareable context (block_on's) keeps it standing after
// its owner lets go of it, also through a type-erased executor (a
// coroutine's); a waiter on any other context holds nothing of it, whether
// or not a shareable one stands elsewhere.
TEST(RuntimeTrackedHandler, AWaiterHoldsOnlyAShareableContext) {
    asio::io_context plain;
    EXPECT_EQ(detail::context_share_of(plain.get_executor()), nullptr);
    auto shared = std::make_shared<asio::io_context>(1);
    detail::make_context_shareable(shared);
    const std::weak_ptr<asio::io_context> watch = shared;
    auto bound = asio::bind_executor(shared->get_executor(), [](int) {});
    auto waiter = std::make_unique<detail::TrackedHandler<decltype(bound)>>(std::move(bound));
    EXPECT_NE(detail::context_share_of(asio::any_io_executor(shared->get_executor())), nullptr);
    shared.reset();
    EXPECT_FALSE(watch.expired());
    waiter.reset();
    EXPECT_TRUE(watch.expired());
    // Also while one stands elsewhere.
    auto other = std::make_shared<asio::io_context>(1);
    detail::make_context_shareable(other);
    EXPECT_EQ(detail::context_share_of(asio::any_io_executor(plain.get_executor())), nullptr);
    EXPECT_NE(detail::context_share_of(other->get_executor()), nullptr);
}

TEST(RuntimeOneshot, DeliversWhicheverSideComesFirst) {
    Runtime rt(one_worker());
    {
        auto [tx, rx] = make_oneshot<std::string>();
        EXPECT_TRUE(tx.send("early"));
        EXPECT_EQ(block_on(rt, rx.receive()), std::optional<std::string>("early"));
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        std::thread sender([t = std::move(tx)]() mutable {
            std::this_thread::sleep_for(2ms);
            t.send("late");
        });
        EXPECT_EQ(block_on(rt, rx.receive()), std::optional<std::string>("late"));
        sender.join();
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(block_on(rt, rx.receive()), std::nullopt);
    }
}

TEST(RuntimeOneshot, ASendToAGoneReceiverDestroysTheValueAtOnce) {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(5);
    std::weak_ptr<int> watch = value;
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(std::move(value)));
    EXPECT_TRUE(watch.expired());
}

TEST(RuntimeOneshot, ACancelledReceiveLeavesTheReceiverUsable) {
    Runtime rt(one_worker());
    auto [tx, rx] = make_oneshot<int>();
    auto strand = rt.make_strand();
    testing_rt::Cancellable<int> first(strand, [](OneshotReceiver<int>& r) -> asio::awaitable<int> {
        auto v = co_await r.receive();
        co_return v.value_or(-1);
    }(rx));
    first.cancel();
    EXPECT_TRUE(testing_rt::ended_by_cancellation(first));
    tx.send(9);
    EXPECT_EQ(block_on(rt, rx.receive()), std::optional<int>(9));
}

}  // namespace
}  // namespace kestrune
