// The coroutine semaphore: arrival order, timeouts, close, and the races
// between a grant and a cancellation or timeout that must not lose a permit.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/async_semaphore.h"
#include "runtime/block_on.h"
#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "runtime/serial_executor.h"
#include "runtime/spawn_blocking.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// One waiter on a single-threaded io_context the test steps by hand.
struct Waiter {
    std::optional<AcquireStatus> status;
    SemaphorePermit permit;
    bool aborted = false;
    asio::cancellation_signal signal;
};

void start_waiter(asio::io_context& ctx, AsyncSemaphore& sem, Waiter& w,
                  std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    asio::co_spawn(
        ctx,
        [](AsyncSemaphore& s, Waiter& w, auto timeout) -> asio::awaitable<void> {
            auto r = co_await s.acquire(timeout);
            w.status = r.status;
            w.permit = std::move(r.permit);
        }(sem, w, timeout),
        asio::bind_cancellation_slot(w.signal.slot(), [&w](std::exception_ptr e) {
            if (e) w.aborted = testing_rt::is_operation_aborted(e);
        }));
}

TEST(RuntimeSemaphore, WaitersAreServedInArrivalOrder) {
    asio::io_context ctx;
    AsyncSemaphore sem(0);
    std::vector<Waiter> waiters(3);
    for (auto& w : waiters) start_waiter(ctx, sem, w);
    ctx.poll();
    EXPECT_EQ(sem.waiter_count(), 3u);

    sem.release(2);
    ctx.poll();
    EXPECT_EQ(waiters[0].status, AcquireStatus::Acquired);
    EXPECT_EQ(waiters[1].status, AcquireStatus::Acquired);
    EXPECT_FALSE(waiters[2].status.has_value());
    // A free permit never jumps the queue: none is free while someone waits.
    EXPECT_FALSE(sem.try_acquire());

    waiters[0].permit.release();
    ctx.poll();
    EXPECT_EQ(waiters[2].status, AcquireStatus::Acquired);
    EXPECT_EQ(sem.available_permits(), 0u);
    waiters[1].permit.release();
    waiters[2].permit.release();
    EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(RuntimeSemaphore, TimeoutsEndOnlyTheirOwnWait) {
    struct Case {
        const char* name;
        std::size_t permits;
        std::chrono::steady_clock::duration timeout;
        AcquireStatus expected;
    };
    const Case cases[] = {
        {"no permit, short wait", 0, 2ms, AcquireStatus::TimedOut},
        {"no permit, zero wait", 0, 0ms, AcquireStatus::TimedOut},
        {"free permit, zero wait", 1, 0ms, AcquireStatus::Acquired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        AsyncSemaphore sem(c.permits);
        Waiter w;
        start_waiter(ctx, sem, w, c.timeout);
        ctx.run();
        EXPECT_EQ(w.status, c.expected);
        EXPECT_EQ(sem.waiter_count(), 0u);
    }
    // A timed-out waiter ahead in the queue does not hold back the next one.
    asio::io_context ctx;
    AsyncSemaphore sem(0);
    Waiter quick, patient;
    start_waiter(ctx, sem, quick, 1ms);
    start_waiter(ctx, sem, patient);
    while (!quick.status) ctx.run_one();
    sem.release();
    ctx.run();
    EXPECT_EQ(quick.status, AcquireStatus::TimedOut);
    EXPECT_EQ(patient.status, AcquireStatus::Acquired);
}

TEST(RuntimeSemaphore, CloseFailsWaitingAndLaterAcquisitions) {
    asio::io_context ctx;
    AsyncSemaphore sem(0);
    Waiter a, b, later;
    start_waiter(ctx, sem, a, 10s);
    start_waiter(ctx, sem, b);
    ctx.poll();
    sem.close();
    ctx.run();  // returns at once: the closed wait let go of its timer
    EXPECT_EQ(a.status, AcquireStatus::Closed);
    EXPECT_EQ(b.status, AcquireStatus::Closed);

    sem.release(3);
    start_waiter(ctx, sem, later);
    ctx.restart();
    ctx.run();
    EXPECT_EQ(later.status, AcquireStatus::Closed);
    EXPECT_FALSE(sem.try_acquire());
}

TEST(RuntimeSemaphore, ACancelledWaiterLeavesTheQueueAndTakesNothing) {
    asio::io_context ctx;
    AsyncSemaphore sem(0);
    Waiter cancelled, next;
    start_waiter(ctx, sem, cancelled, 10s);
    start_waiter(ctx, sem, next);
    ctx.poll();
    cancelled.signal.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_TRUE(cancelled.aborted);
    EXPECT_EQ(sem.waiter_count(), 1u);
    sem.release();
    ctx.poll();
    EXPECT_EQ(next.status, AcquireStatus::Acquired);
    EXPECT_EQ(sem.available_permits(), 0u);
}

// The permit is granted, then the waiter is cancelled before it resumes: the
// permit reaches the coroutine, which gives it back as it unwinds.
TEST(RuntimeSemaphore, APermitGrantedAsTheWaiterIsCancelledComesBack) {
    asio::io_context ctx;
    AsyncSemaphore sem(0);
    asio::cancellation_signal signal;
    bool unwound = false;
    asio::co_spawn(
        ctx,
        [](AsyncSemaphore& s) -> asio::awaitable<void> {
            [[maybe_unused]] auto r = co_await s.acquire();
            // The next wait notices the cancellation and throws; `r` unwinds.
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
        }(sem),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { unwound = e != nullptr; }));
    ctx.poll();
    sem.release();  // granted: the completion is queued, not yet run
    signal.emit(asio::cancellation_type::terminal);
    ctx.run();
    EXPECT_TRUE(unwound);
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_EQ(sem.waiter_count(), 0u);
}

// The waiter's io_context goes away with the grant still queued in it.
TEST(RuntimeSemaphore, APermitGrantedToAWaiterThatNeverResumesComesBack) {
    AsyncSemaphore sem(0);
    {
        asio::io_context ctx;
        Waiter w;
        start_waiter(ctx, sem, w);
        ctx.poll();
        sem.release();
        EXPECT_EQ(sem.available_permits(), 0u);
    }
    EXPECT_EQ(sem.available_permits(), 1u);
}

// Many coroutines on a multi-threaded runtime acquire, hold, time out and get
// cancelled at random moments; afterwards every permit is back.
TEST(RuntimeSemaphore, NoPermitIsLostUnderConcurrentCancellationAndTimeouts) {
    RuntimeOptions options;
    options.worker_threads = 4;
    Runtime rt(options);
    AsyncSemaphore sem(3);
    constexpr int kTasks = 200;
    testing_rt::Counter finished;
    std::atomic<int> holders{0};
    std::atomic<int> max_holders{0};
    std::vector<std::unique_ptr<testing_rt::Cancellable<int>>> tasks;
    std::mt19937 rng(1234);
    for (int i = 0; i < kTasks; ++i) {
        const bool with_timeout = i % 3 == 0;
        tasks.push_back(std::make_unique<testing_rt::Cancellable<int>>(
            rt.make_strand(),
            [](AsyncSemaphore& s, bool timed, std::atomic<int>& holders, std::atomic<int>& max_holders,
               testing_rt::Counter& done) -> asio::awaitable<int> {
                struct Done {
                    testing_rt::Counter& c;
                    ~Done() { c.add(); }
                } mark{done};
                auto r = co_await s.acquire(timed ? std::optional<std::chrono::steady_clock::duration>(100us)
                                                  : std::nullopt);
                if (r.status != AcquireStatus::Acquired) co_return 0;
                struct Hold {
                    std::atomic<int>& h;
                    ~Hold() { --h; }
                } hold{holders};
                const int now = ++holders;
                int seen = max_holders.load();
                while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
                }
                auto ex = co_await asio::this_coro::executor;
                asio::steady_timer t(ex, 50us);
                co_await t.async_wait(asio::use_awaitable);
                co_return 1;
            }(sem, with_timeout, holders, max_holders, finished)));
        if (rng() % 4 == 0) tasks.back()->cancel();
    }
    finished.wait_for_at_least(kTasks);
    EXPECT_LE(max_holders.load(), 3);
    EXPECT_EQ(sem.available_permits(), 3u);
    EXPECT_EQ(sem.waiter_count(), 0u);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

RuntimeOptions two_workers(std::size_t max_blocking) {
    RuntimeOptions options;
    options.worker_threads = 2;
    options.max_blocking_threads = max_blocking;
    return options;
}

// A permit given back as a pool task's last act goes to the first waiter,
// which goes on on that thread once the task has ended (its chain is free
// there); given back anywhere else, the waiter goes on through its executor.
TEST(RuntimeSemaphore, AGrantAfterATaskResumesTheWaiterOnThatThreadOnceTheTaskEnds) {
    Runtime rt(two_workers(4));
    for (bool from_task : {true, false}) {
        SCOPED_TRACE(from_task ? "from a pool task" : "from a plain thread");
        AsyncSemaphore sem(0);
        std::atomic<bool> task_ended{false};
        std::promise<std::pair<std::thread::id, bool>> resumed;  // where, and after the task?
        SerialExecutor chain(rt.context());
        asio::co_spawn(
            chain,
            [&]() -> asio::awaitable<void> {
                auto r = co_await sem.acquire();
                EXPECT_EQ(r.status, AcquireStatus::Acquired);
                resumed.set_value({std::this_thread::get_id(), task_ended.load()});
            },
            asio::detached);
        testing_rt::wait_until([&] { return sem.waiter_count() == 1; });
        std::promise<std::thread::id> releaser;
        auto give_back = [&] {
            releaser.set_value(std::this_thread::get_id());
            sem.release_after_task(1);
            task_ended = true;  // still inside the task: the waiter must not have run yet
        };
        if (from_task) {
            auto handle = spawn_blocking(rt, give_back);
            ASSERT_TRUE(block_on(rt, std::move(handle).join()).ok());
        } else {
            std::thread(give_back).join();
        }
        auto [where, after] = resumed.get_future().get();
        if (from_task) {
            EXPECT_TRUE(after);
        }
        EXPECT_EQ(where == releaser.get_future().get(), from_task);
    }
}

// Many operations on chains of their own share three permits; each gives its
// permit back from inside its job, so the next waiter goes on on that job's
// thread: every operation ends once, no more than three jobs run at once,
// and every permit comes back.
TEST(RuntimeSemaphore, PermitsHandedOnFromJobsServeEveryWaiterOnce) {
    Runtime rt(two_workers(8));
    constexpr int kOperations = 300;
    constexpr std::size_t kPermits = 3;
    AsyncSemaphore sem(kPermits);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < kOperations; ++i) {
        SerialExecutor chain(rt.context());
        asio::co_spawn(
            chain,
            [&]() -> asio::awaitable<void> {
                auto r = co_await sem.acquire();
                EXPECT_EQ(r.status, AcquireStatus::Acquired);
                r.permit.forget();  // given back by the job, as a connection is
                auto job = run_blocking_here_or_spawn(rt, [&] {
                    const int now = running.fetch_add(1) + 1;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    running.fetch_sub(1);
                    sem.release_after_task(1);
                });
                EXPECT_TRUE((co_await std::move(job).join()).ok());
                ended.fetch_add(1);
            },
            asio::detached);
    }
    testing_rt::wait_until([&] { return ended.load() == kOperations; });
    EXPECT_LE(most.load(), static_cast<int>(kPermits));
    testing_rt::wait_until([&] { return sem.available_permits() == kPermits; });
    EXPECT_EQ(sem.waiter_count(), 0u);
}

}  // namespace
}  // namespace kestrune
