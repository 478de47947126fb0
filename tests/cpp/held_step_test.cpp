// A blocking stream's step over a real connection to the stand-in driver: the
// checkout goes into one job on the runtime's blocking pool and comes back
// with the step's value; a runtime that has shut down refuses the job, and
// the checkout it took is released (statement first, then the connection).
#include "blocking/held_step.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/row_cursor.h"
#include "runtime/blocking_runtime.h"
#include "standin_pool.h"

namespace kestrune {
namespace {

using namespace kestrune::testing;

using HeldRows = HeldCheckout<RowCursor>;

using HeldStepTest = StandInPool;

struct FetchOnJobThread {
    std::thread::id caller;
    std::size_t operator()(HeldRows& held) {
        EXPECT_NE(std::this_thread::get_id(), caller);
        auto rows = fetch_batch(held.cursor(), 2);
        return rows ? rows->size() : 99;
    }
};

TEST_F(HeldStepTest, TheCheckoutComesBackWithTheStepsValue) {
    Result<RuntimeHandle> rt = build_blocking_runtime();
    ASSERT_TRUE(rt);
    HeldRows held = open_held("SELECT N FROM " + table_of(3));
    for (std::size_t expected : {2u, 1u, 0u}) {
        auto step = run_blocking(*rt.value(), run_held_step(*rt.value(), std::move(held),
                                                            FetchOnJobThread{std::this_thread::get_id()}));
        ASSERT_TRUE(step) << format_engine_error(step.error());
        EXPECT_EQ(step->value, expected);
        held = std::move(step->held);
        EXPECT_TRUE(held);
    }
    held.release();
    EXPECT_EQ(core_->pool->idle_count(), 1u);
}

TEST_F(HeldStepTest, AShutDownRuntimeRefusesTheStepAndReleasesTheCheckout) {
    Result<RuntimeHandle> rt = build_blocking_runtime();
    ASSERT_TRUE(rt);
    HeldRows held = open_held("SELECT N FROM " + table_of(3));
    rt.value()->shutdown();
    standin().clear_log();
    auto step = run_blocking(*rt.value(), run_held_step(*rt.value(), std::move(held), FetchOnJobThread{}));
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().kind(), EngineError::Kind::Connect);
    EXPECT_EQ(step.error().text().rfind("panic: ", 0), 0u) << step.error().text();
    auto calls = logged_calls();
    EXPECT_EQ(count_calls(calls, "SQLFetch"), 0);
    EXPECT_GE(position_of(calls, "SQLFreeHandle", "SQLFreeHandle S"), 0);
    EXPECT_EQ(standin().open_handles("stmt"), 0);
    EXPECT_EQ(core_->pool->idle_count(), 1u);
}

}  // namespace
}  // namespace kestrune
