// The held checkout over real connections to the stand-in driver: release
// order, hand-over between jobs, and cancelling from another thread while a
// job still fetches on the statement.
#include "core/held_checkout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/row_cursor.h"
#include "runtime/spawn_blocking.h"
#include "standin_pool.h"

namespace kestrune {
namespace {

using namespace kestrune::testing;

using HeldRows = HeldCheckout<RowCursor>;

using HeldCheckoutTest = StandInPool;

TEST_F(HeldCheckoutTest, ReleaseFreesTheStatementFirstThenReturnsOrDisconnects) {
    struct Case {
        int cancels;
        int sql_cancels;   // SQLCancel calls that reach the driver
        std::size_t idle;  // connections idle in the pool afterwards
        int disconnects;
    };
    const Case cases[] = {{0, 0, 1, 0}, {1, 1, 0, 1}, {3, 1, 0, 1}};
    const std::string t = table_of(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cancels);
        HeldRows held = open_held("SELECT N FROM " + t);
        standin().clear_log();
        for (int i = 0; i < c.cancels; ++i) held.cancel();
        EXPECT_EQ(held.cancelled(), c.cancels > 0);
        held.release();
        held.release();  // a second release does nothing
        EXPECT_FALSE(held);
        // A cancelled statement is freed, and its connection closed, once the
        // cancel's thread has the driver's answer.
        wait_for([&] {
            return standin().open_handles("stmt") == 0 &&
                   count_calls(logged_calls(), "SQLDisconnect") == c.disconnects;
        });
        auto calls = logged_calls();
        EXPECT_EQ(count_calls(calls, "SQLCancel"), c.sql_cancels);
        EXPECT_EQ(count_calls(calls, "SQLDisconnect"), c.disconnects);
        const int freed = position_of(calls, "SQLFreeHandle", "SQLFreeHandle S");
        ASSERT_GE(freed, 0);
        if (c.disconnects) {
            EXPECT_GT(freed, position_of(calls, "SQLCancel"));
            EXPECT_GT(position_of(calls, "SQLDisconnect"), freed);
        }
        EXPECT_EQ(core_->pool->idle_count(), c.idle);
        EXPECT_EQ(core_->pool->size(), c.idle);
        EXPECT_EQ(core_->pool->available_permits(), 2u);
        EXPECT_EQ(standin().open_handles("stmt"), 0);
    }
}

// What one fetch job hands back: the checkout itself and the batch it read.
struct Fetched {
    HeldRows held;
    Result<std::vector<CellRow>> rows;
};

TEST_F(HeldCheckoutTest, MovesIntoEachJobAndBackAcrossManyJobs) {
    const std::string t = table_of(5);
    HeldRows held = open_held("SELECT N FROM " + t + " ORDER BY N");
    std::vector<std::size_t> sizes;
    for (;;) {
        auto job = spawn_blocking(runtime_, [h = std::move(held)]() mutable {
            auto rows = fetch_batch(h.cursor(), 2);
            return Fetched{std::move(h), std::move(rows)};
        });
        auto outcome = block_on(runtime_, std::move(job).join());
        ASSERT_TRUE(outcome.ok());
        Fetched fetched = std::move(outcome).value();
        held = std::move(fetched.held);
        ASSERT_TRUE(fetched.rows) << format_engine_error(fetched.rows.error());
        sizes.push_back(fetched.rows->size());
        if (fetched.rows->empty()) break;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
    EXPECT_EQ(standin().open_handles("stmt"), 1);  // still held between jobs
    held = HeldRows();                             // assignment releases the old value
    EXPECT_EQ(standin().open_handles("stmt"), 0);
    EXPECT_EQ(core_->pool->idle_count(), 1u);
}

// The waiter lets go of a job that still fetches: the job owns the checkout,
// so the statement is freed, and the connection returned or disconnected,
// only once the fetch has ended. A cancel from this thread meanwhile sends
// one SQLCancel to the live statement.
TEST_F(HeldCheckoutTest, AJobStillFetchingKeepsTheStatementUntilItEnds) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        const std::string t = table_of(2);
        HeldRows held = open_held("SELECT N FROM " + t);
        StatementCanceller canceller = held.canceller();
        const int slow = standin().script("delay on=SQLFetch ms=1500");
        standin().clear_log();
        {
            auto job = spawn_blocking(runtime_,
                                      [h = std::move(held)]() mutable { (void)fetch_batch(h.cursor(), 10); });
            wait_for([&] { return standin().rule_fired(slow) == 1; });
        }  // the handle is dropped: nobody waits for the job any more
        EXPECT_EQ(standin().open_handles("stmt"), 1);
        if (cancel) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the fetch enter its delay
            canceller.cancel();
        }
        wait_for([&] { return standin().open_handles("stmt") == 0; });
        const long kept = cancel ? 0 : 1;
        wait_for([&] {
            // The driver logs a call once it has returned.
            return static_cast<long>(core_->pool->idle_count()) == kept &&
                   standin().open_handles("connected") == kept &&
                   count_calls(logged_calls(), "SQLDisconnect") == (cancel ? 1 : 0);
        });
        canceller.cancel();  // after the release: nothing reaches the driver
        auto calls = logged_calls();
        EXPECT_EQ(count_calls(calls, "SQLCancel"), cancel ? 1 : 0);
        const int fetch_ended = position_of(calls, "SQLFetch");
        const int freed = position_of(calls, "SQLFreeHandle", "SQLFreeHandle S");
        ASSERT_GE(fetch_ended, 0);
        EXPECT_GT(freed, fetch_ended);
        if (cancel) {
            // It reached the fetch while it ran and stopped it (which of the
            // two calls the driver logs first, as each returns, is a race).
            EXPECT_GE(position_of(calls, "SQLCancel", "running=1"), 0);
            EXPECT_EQ(position_of(calls, "SQLFetch", "rc=-1"), fetch_ended);
            EXPECT_GT(position_of(calls, "SQLDisconnect"), freed);
            EXPECT_EQ(core_->pool->size(), 0u);
        } else {
            EXPECT_EQ(count_calls(calls, "SQLDisconnect"), 0);
        }
        standin().reset();
        standin().configure("users", "TESTUSER:TESTPWD");
        standin().configure("systems", "TESTSYS");
    }
}

// A driver whose SQLCancel blocks holds no one who asked for it: the cancel
// returns at once, and a release meanwhile takes the connection out of the
// pool now but frees the statement, and closes the connection, only once the
// driver has answered the cancel.
TEST_F(HeldCheckoutTest, ACancelThatBlocksHoldsNeitherTheCallerNorTheRelease) {
    const std::string t = table_of(2);
    HeldRows held = open_held("SELECT N FROM " + t);
    const int blocking = standin().script("delay on=SQLCancel ms=1000");
    standin().clear_log();
    const auto asked = std::chrono::steady_clock::now();
    held.cancel();
    held.release();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_EQ(core_->pool->size(), 0u);
    EXPECT_EQ(core_->pool->available_permits(), 2u);
    wait_for([&] { return standin().rule_fired(blocking) == 1; });
    EXPECT_EQ(standin().open_handles("stmt"), 1);  // still under its cancel
    wait_for([&] { return count_calls(logged_calls(), "SQLDisconnect") == 1; });
    auto calls = logged_calls();
    EXPECT_EQ(standin().open_handles("stmt"), 0);
    EXPECT_GT(position_of(calls, "SQLFreeHandle", "SQLFreeHandle S"), position_of(calls, "SQLCancel"));
    EXPECT_EQ(standin().open_handles("connected"), 0);
}

}  // namespace
}  // namespace kestrune
