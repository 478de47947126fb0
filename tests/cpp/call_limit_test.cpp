// Time limits over the ODBC seam: a statement that stays inside the driver
// until SQLCancel ends it, a driver that refuses, ignores or blocks in the
// cancel, and the watch that refuses statements once its call is over time.
#include "engine/call_limit.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/statement.h"
#include "engine/operations.h"
#include "fake_odbc.h"
#include "runtime/block_on.h"
#include "runtime/serial_executor.h"
#include "runtime/spawn_blocking.h"
#include "runtime/start_queue.h"
#include "runtime/wait_interrupt.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A statement that runs until SQLCancel ends it (HY008) or the test lets it finish.
struct Hang {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    bool released = false;
    SQLRETURN cancel_rc = SQL_SUCCESS;
    bool cancel_ignored = false;                // SQL_SUCCESS, and the statement runs on
    std::chrono::milliseconds cancel_takes{0};  // how long SQLCancel blocks before it answers
    std::atomic<int> cancels{0};
    std::atomic<int> cancels_answered{0};
    std::atomic<bool> cancel_running{false};
    std::atomic<int> freed_under_cancel{0};
    std::atomic<int> statements_freed{0};
    std::atomic<int> disconnects{0};

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

Hang* g_hang = nullptr;

SQLRETURN SQL_API hanging_exec(SQLHSTMT, SQLWCHAR*, SQLINTEGER) {
    Hang& h = *g_hang;
    std::unique_lock lock(h.mutex);
    h.changed.wait(lock, [&] { return h.cancelled || h.released; });
    if (!h.cancelled) return SQL_SUCCESS;
    fake::post(fake::kStmt, "HY008", "Operation canceled");
    return SQL_ERROR;
}

SQLRETURN SQL_API cancel(SQLHSTMT) {
    Hang& h = *g_hang;
    h.cancel_running = true;
    ++h.cancels;
    std::this_thread::sleep_for(h.cancel_takes);
    if (odbc_succeeded(h.cancel_rc) && !h.cancel_ignored) {
        {
            std::lock_guard lock(h.mutex);
            h.cancelled = true;
        }
        h.changed.notify_all();
    }
    const SQLRETURN rc = h.cancel_rc;
    h.cancel_running = false;
    ++h.cancels_answered;
    return rc;
}

SQLRETURN SQL_API checked_free(SQLSMALLINT type, SQLHANDLE handle) {
    if (type == SQL_HANDLE_STMT) {
        ++g_hang->statements_freed;
        if (g_hang->cancel_running) ++g_hang->freed_under_cancel;
    }
    return fake::fn::free_handle(type, handle);
}

SQLRETURN SQL_API counting_disconnect(SQLHDBC dbc) {
    ++g_hang->disconnects;
    return fake::fn::disconnect(dbc);
}

template <class Predicate>
void wait_until(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(done());
}

class CallLimitTest : public ::testing::Test {
protected:
    CallLimitTest() : install_(state_), rt_(RuntimeOptions{.worker_threads = 1}) {
        g_hang = &hang_;
        override_.set(&OdbcApi::SQLExecDirectW, &hanging_exec)
            .set(&OdbcApi::SQLCancel, &cancel)
            .set(&OdbcApi::SQLFreeHandle, &checked_free)
            .set(&OdbcApi::SQLDisconnect, &counting_disconnect);
    }
    ~CallLimitTest() override {
        // A statement the test left hanging ends, and a cancel on its way
        // answers, before the seam goes.
        hang_.release();
        wait_until([&] { return hang_.cancels_answered.load() == hang_.cancels.load(); });
        rt_.shutdown();
        g_hang = nullptr;
    }

    CoreHandle make_core() {
        auto core = std::make_shared<EngineCore>();
        core->pool = ConnectionPool::create(ConnectionManager(SecretText(std::string_view("DSN=x;")), 0), 1);
        core->budget = std::make_shared<SharedBudget>(StatementBudget{});
        return core;
    }

    Result<int64_t> execute_within(const CoreHandle& core, double seconds) {
        CallLimit limit = make_call_limit("execute", seconds, false);
        return block_on(rt_, bounded(engine_execute(limit.core_for(core), "SELECT 1", {}), limit));
    }

    fake::State state_;
    fake::Install install_;
    ScopedOdbcOverride override_;
    Hang hang_;
    Runtime rt_;
};

TEST_F(CallLimitTest, AnExpiredLimitCancelsTheStatementAndTheConnectionGoesBack) {
    CoreHandle core = make_core();
    Result<int64_t> outcome = execute_within(core, 0.05);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), EngineError::Kind::CallTimeout);
    EXPECT_EQ(format_engine_error(outcome.error()),
              "execute: tiempo limite de 0.05 s agotado (timeout); sus sentencias en curso se cancelaron");
    EXPECT_EQ(hang_.cancels.load(), 1);
    // The driver confirmed the cancel: the job gave the connection back before the call ended.
    EXPECT_EQ(core->pool->size(), 1u);
    EXPECT_EQ(core->pool->idle_count(), 1u);
    EXPECT_EQ(hang_.disconnects.load(), 0);
}

// A call without a limit in a wait that can be interrupted runs its body as
// it is; the interruption cancels its statement and the wait stops the body,
// whether the driver confirms the cancel or refuses it.
TEST_F(CallLimitTest, AnInterruptedWaitEndsItsCallThatHasNoLimit) {
    for (const SQLRETURN cancel_rc : {SQLRETURN(SQL_SUCCESS), SQLRETURN(SQL_ERROR)}) {
        SCOPED_TRACE(cancel_rc);
        {
            std::lock_guard lock(hang_.mutex);
            hang_.cancelled = hang_.released = false;
        }
        hang_.cancel_rc = cancel_rc;
        const int cancels_before = hang_.cancels.load();
        CoreHandle core = make_core();
        CallLimit limit = make_call_limit("execute", std::nullopt, false, true);
        WaitInterrupt interrupt;
        int polls = 0;
        const WaitPoll poll = [&] {
            if (++polls == 2) interrupt.interrupt();
        };
        const auto started = std::chrono::steady_clock::now();
        Result<int64_t> outcome = [&] {
            WaitInterrupt::Scope scope(interrupt);
            return block_on(rt_, bounded(engine_execute(limit.core_for(core), "SELECT 1", {}), limit), &poll);
        }();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), EngineError::Kind::CallTimeout);
        EXPECT_EQ(hang_.cancels.load(), cancels_before + 1);
        // A confirmed cancel gives the connection back; a refused one takes it out of the pool.
        wait_until([&] { return core->pool->size() == (cancel_rc == SQL_SUCCESS ? 1u : 0u); });
        hang_.release();
        wait_until([&] { return hang_.cancels_answered.load() == hang_.cancels.load(); });
    }
}

TEST_F(CallLimitTest, ARefusedCancelTakesTheConnectionOutOfThePool) {
    CoreHandle core = make_core();
    hang_.cancel_rc = SQL_ERROR;
    Result<int64_t> outcome = execute_within(core, 0.05);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), EngineError::Kind::CallTimeout);
    // The statement still runs, but its connection no longer counts: the pool may open another.
    EXPECT_EQ(core->pool->size(), 0u);
    EXPECT_EQ(core->pool->available_permits(), 1u);
    hang_.release();
    wait_until([&] { return hang_.disconnects.load() == 1; });
    EXPECT_EQ(core->pool->idle_count(), 0u);
}

// How the driver answers SQLCancel; in every way the call ends with its
// timeout within the limit, the grace and half a second (a refusal of every
// cancel brings the give-up forward to the limit itself), and a connection
// whose statement was not confirmed ended by then leaves the pool and is
// disconnected once its statement ends, never pooled.
struct CancelMode {
    const char* name;
    SQLRETURN rc;
    bool ignored;
    std::chrono::milliseconds takes;
    std::chrono::milliseconds grace;  // what of the grace the call may take
};

TEST_F(CallLimitTest, WhateverTheCancelDoesTheCallEndsInTimeAndItsConnectionIsNotPooled) {
    const CancelMode modes[] = {
        {"refused", SQL_ERROR, false, 0ms, 0ms},
        {"ignored", SQL_SUCCESS, true, 0ms, kCancelGrace},
        {"blocking", SQL_SUCCESS, false, 3000ms, kCancelGrace},
        {"blocking, then refused", SQL_ERROR, false, 3000ms, kCancelGrace},
    };
    for (const CancelMode& mode : modes) {
        SCOPED_TRACE(mode.name);
        hang_.cancelled = hang_.released = false;
        hang_.cancel_rc = mode.rc;
        hang_.cancel_ignored = mode.ignored;
        hang_.cancel_takes = mode.takes;
        hang_.disconnects = 0;
        CoreHandle core = make_core();
        const auto started = std::chrono::steady_clock::now();
        Result<int64_t> outcome = execute_within(core, 0.05);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), EngineError::Kind::CallTimeout);
        EXPECT_LT(took, 0.05s + mode.grace + 500ms);
        EXPECT_EQ(core->pool->size(), 0u);
        EXPECT_EQ(core->pool->available_permits(), 1u);
        hang_.release();  // a statement still running ends
        wait_until([&] { return hang_.disconnects.load() == 1 && hang_.cancels_answered.load() == 1; });
        EXPECT_EQ(core->pool->idle_count(), 0u);
        EXPECT_EQ(hang_.freed_under_cancel.load(), 0);
        hang_.cancels = hang_.cancels_answered = 0;
    }
}

// The statement ends by itself while the cancel is on its way: its handle is
// freed only once the driver has answered the cancel.
TEST_F(CallLimitTest, AStatementIsNeverFreedUnderItsCancel) {
    CoreHandle core = make_core();
    hang_.cancel_takes = 600ms;
    std::thread ends_by_itself([&] {
        wait_until([&] { return hang_.cancel_running.load(); });
        hang_.release();
    });
    (void)execute_within(core, 0.05);
    ends_by_itself.join();
    wait_until([&] { return hang_.cancels_answered.load() == 1 && hang_.statements_freed.load() == 1; });
    EXPECT_EQ(hang_.freed_under_cancel.load(), 0);
}

TEST_F(CallLimitTest, ACallWithinItsLimitIsUntouched) {
    CoreHandle core = make_core();
    hang_.release();
    state_.row_count = 3;
    Result<int64_t> outcome = execute_within(core, 30);
    ASSERT_TRUE(outcome) << format_engine_error(outcome.error());
    EXPECT_EQ(*outcome, 3);
    EXPECT_EQ(hang_.cancels.load(), 0);
}

// What ends a call from outside its body, as the asyncio bridge does: here
// it only notes the ending.
struct NotedEnd final : CallEnd {
    std::mutex mutex;
    std::optional<EngineError> error;
    int calls = 0;

    void end_early(EngineError given) noexcept override {
        std::lock_guard lock(mutex);
        ++calls;
        error.emplace(std::move(given));
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

asio::awaitable<void> run_to(asio::awaitable<Result<int64_t>> body, std::promise<Result<int64_t>>& out) {
    out.set_value(co_await std::move(body));
}

// A limited execute started as the bridge starts an operation: held chain,
// taken from the start queue by an idle blocking thread, which then runs the
// statement's job itself; `end` can end the call from outside.
class CallOnItsOwnThread {
public:
    CallOnItsOwnThread(Runtime& rt, const CoreHandle& core, std::shared_ptr<CallEnd> end)
        : starts_(rt), chain_(rt.context()) {
        // An open connection in the pool, and a blocking thread left idle.
        Result<HandedOutConnection> opened = block_on(rt, checkout_connection(core->pool));
        EXPECT_TRUE(opened);
        if (opened) release_pooled_connection(std::move(opened).value());
        block_on(rt, spawn_blocking(rt, [] {}).join());
        // Idle, not merely done: the start goes to an idle blocking thread
        // only once that thread has listed itself as idle.
        wait_until([&] { return rt.blocking().idle_count() >= 1; });
        CallLimit limit = make_call_limit("execute", 0.05, false);
        auto body = bounded(engine_execute(limit.core_for(core), "SELECT 1", {}), limit);
        outcome_ = done_.get_future();
        chain_.hold_with([this, end = std::move(end), body = std::move(body)]() mutable {
            CallEndScope scope(end);
            asio::co_spawn(chain_, run_to(std::move(body), done_), asio::detached);
        });
        starts_.push(chain_);
    }

    bool ended() { return outcome_.wait_for(0s) == std::future_status::ready; }
    Result<int64_t> outcome() { return outcome_.get(); }

private:
    StartQueue starts_;
    SerialExecutor chain_;
    std::promise<Result<int64_t>> done_;
    std::future<Result<int64_t>> outcome_;
};

TEST_F(CallLimitTest, AStatementThatHoldsTheCallsOwnThreadPastTheLimitIsLeftBehind) {
    CoreHandle core = make_core();
    hang_.cancel_rc = SQL_ERROR;
    auto end = std::make_shared<NotedEnd>();
    {
        CallOnItsOwnThread call(rt_, core, end);
        // The driver refused the cancel and the statement still runs: the
        // call is ended from outside, once, with its timeout.
        wait_until([&] { return end->count() == 1; });
        ASSERT_EQ(end->count(), 1);
        EXPECT_EQ(end->error->kind(), EngineError::Kind::CallTimeout);
        EXPECT_FALSE(call.ended());
        EXPECT_EQ(core->pool->size(), 0u);
        // The body goes on once the statement ends; its connection is disconnected.
        hang_.release();
        (void)call.outcome();  // what it makes then, its awaiting side drops
        wait_until([&] { return hang_.disconnects.load() == 1; });
        EXPECT_EQ(end->count(), 1);
        EXPECT_EQ(core->pool->idle_count(), 0u);
        rt_.shutdown();  // the start queue's thread is done with it
    }
}

TEST_F(CallLimitTest, AStatementThatEndsAtItsCancelLetsTheBodyEndTheCall) {
    CoreHandle core = make_core();
    auto end = std::make_shared<NotedEnd>();
    CallOnItsOwnThread call(rt_, core, end);
    Result<int64_t> outcome = call.outcome();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), EngineError::Kind::CallTimeout);
    EXPECT_EQ(end->count(), 0);
    EXPECT_EQ(core->pool->idle_count(), 1u);
    rt_.shutdown();
}

TEST_F(CallLimitTest, AFiredWatchRefusesNewStatementsAndAClosedOneNeverFires) {
    auto watch = std::make_shared<CallWatch>();
    {
        CallWatch::Job job(watch, nullptr);
        Result<StatementHandle> first = allocate_statement(fake::kDbc);
        ASSERT_TRUE(first);
        // The job is still at work: its end is worth waiting for.
        EXPECT_TRUE(watch->fire("execute: tiempo limite"));
        // the enrolled statement is cancelled from a thread of its own
        wait_until([&] { return hang_.cancels.load() == 1; });
        Result<StatementHandle> second = allocate_statement(fake::kDbc);
        ASSERT_FALSE(second);
        EXPECT_EQ(format_engine_error(second.error()), "error de consulta [HY008]: execute: tiempo limite");
        EXPECT_FALSE(CallWatch::admit());
    }
    // Outside a job nothing is watched.
    EXPECT_TRUE(CallWatch::admit());
    auto closed = std::make_shared<CallWatch>();
    closed->close();
    EXPECT_FALSE(closed->fire("x"));
    EXPECT_FALSE(closed->fired());
}

}  // namespace
}  // namespace kestrune
