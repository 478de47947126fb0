// A call's trace on its way to whoever reports the call: the slot its body
// offers it to, what the body's end notes there, and the statement a failed
// call names.
#include "core/call_trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/call_limit.h"
#include "runtime/block_on.h"

namespace kestrune {
namespace {

RuntimeOptions one_worker() {
    RuntimeOptions o;
    o.worker_threads = 1;
    return o;
}

std::shared_ptr<CallTrace> new_trace() {
    return std::make_shared<CallTrace>("fetch_all", std::make_shared<CallObserver>());
}

template <class T>
asio::awaitable<Result<T>> ends_with(Result<T> result) {
    co_return result;
}

// The trace of `limit`'s call, left by its body in a slot on this thread.
template <class T>
std::pair<Result<T>, std::shared_ptr<CallTrace>> run_traced(Runtime& rt, Result<T> outcome, CallLimit limit) {
    std::shared_ptr<CallTrace> found;
    CallTraceSlot slot(found);
    Result<T> result = block_on(rt, bounded(ends_with(std::move(outcome)), std::move(limit)));
    return {std::move(result), std::move(found)};
}

TEST(CallTraceTest, TheInnermostSlotTakesTheTraceAndTheOuterOneIsBackAfterIt) {
    std::shared_ptr<CallTrace> outer;
    std::shared_ptr<CallTrace> inner;
    auto first = new_trace();
    auto second = new_trace();
    {
        CallTraceSlot outer_slot(outer);
        {
            CallTraceSlot inner_slot(inner);
            CallTraceSlot::offer(first);
        }
        CallTraceSlot::offer(second);
    }
    CallTraceSlot::offer(new_trace());  // no slot: dropped
    EXPECT_EQ(inner, first);
    EXPECT_EQ(outer, second);
}

TEST(CallTraceTest, ABodyLeavesItsTraceWithTheRowsOrTheSqlstateOfItsEnd) {
    Runtime rt(one_worker());
    CallLimit limit;
    limit.trace = new_trace();
    auto [done, trace] = run_traced<int64_t>(rt, int64_t{3}, limit);
    ASSERT_EQ(trace, limit.trace);
    EXPECT_EQ(trace->rows(), 3);
    EXPECT_EQ(trace->sqlstate(), "");

    limit.trace = new_trace();
    auto [unknown, counted] = run_traced<int64_t>(rt, int64_t{-1}, limit);
    EXPECT_EQ(counted->rows(), std::nullopt);  // the driver did not know

    limit.trace = new_trace();
    auto [failed, noted] = run_traced<int64_t>(rt, EngineError::query("42601", "mal"), limit);
    EXPECT_EQ(noted->rows(), std::nullopt);
    EXPECT_EQ(noted->sqlstate(), "42601");
}

TEST(CallTraceTest, AFailureNamesTheCallsStatementUnlessItNamesItsOwn) {
    Runtime rt(one_worker());
    struct Case {
        EngineError error;
        std::string named;
    };
    Case cases[] = {
        {EngineError::query("42601", "mal"), "INSERT INTO T VALUES (?)"},
        {EngineError::call_timeout("executebatch: tiempo"), "INSERT INTO T VALUES (?)"},
        {EngineError::query("42601", "mal").with_statement("SELECT 2"), "SELECT 2"},
        {EngineError::parameter("una fila no cuadra"), ""},
    };
    for (Case& c : cases) {
        CallLimit limit;
        limit.name_statement("INSERT INTO T VALUES (?)");
        auto [result, trace] = run_traced<int64_t>(rt, std::move(c.error), std::move(limit));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().statement(), c.named) << result.error().text();
        EXPECT_EQ(trace, nullptr);  // no listener: no trace
    }
}

}  // namespace
}  // namespace kestrune
