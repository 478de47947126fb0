// The batch stream's producer and consumer over the stand-in driver: batching,
// how far the producer runs ahead, timeouts, failed fetches, cancel, close,
// and consumer steps that overlap or are cancelled.
#include "stream/batch_stream.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/operation_aborted.h"
#include "standin_pool.h"

namespace kestrune {
namespace {

using namespace kestrune::testing;

using Step = Result<std::optional<std::vector<CellRow>>>;

// The rows a step delivers, taken at once (none at the end).
Step taken(Result<BatchDelivery> delivery) {
    if (!delivery) return std::move(delivery).error();
    const std::vector<CellRow>* rows = delivery->take();
    if (!rows) return std::optional<std::vector<CellRow>>();
    return std::optional<std::vector<CellRow>>(*rows);
}

// A step in a default-constructible box, for asio::use_future.
asio::awaitable<std::optional<Step>> boxed_next(std::shared_ptr<PipeConsumer<BatchMessage>> consumer) {
    auto step = batch_stream_next(std::move(consumer), 0);
    co_return taken(co_await std::move(step));
}

class BatchStreamTest : public StandInPool {
protected:
    BatchPipe open(const std::string& sql, uint64_t batch_size, uint64_t prefetch) {
        Result<HeldRows> held = block_on(runtime_, engine_open_cursor(core_, sql, {}));
        EXPECT_TRUE(held) << format_engine_error(held.error());
        return start_batch_pipe(runtime_, std::move(held).value(), batch_size, prefetch);
    }
    Step next(BatchPipe& pipe, uint32_t timeout = 0) {
        return taken(block_on(runtime_, batch_stream_next(pipe.consumer(), timeout)));
    }
    // The sizes of the batches until the end.
    std::vector<std::size_t> drain(BatchPipe& pipe) {
        std::vector<std::size_t> sizes;
        for (;;) {
            Step step = next(pipe);
            EXPECT_TRUE(step) << format_engine_error(step.error());
            if (!step || !*step) return sizes;
            sizes.push_back((*step)->size());
        }
    }
    static int first_value(Step& step) { return std::stoi((*step)->front().front().as_text()); }
    // The step reports the end of the stream.
    static bool is_end(Step step) { return step && !*step; }
};

TEST_F(BatchStreamTest, DeliversTheRowsInBatchesThenEndsAndReturnsTheConnection) {
    struct Case {
        int rows;
        uint64_t batch_size;
        uint64_t prefetch;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {5, 2, 2, {2, 2, 1}},
        {4, 2, 0, {2, 2}},     // an exact multiple; prefetch 0 still gives room for one batch
        {3, 0, 1, {1, 1, 1}},  // batch size 0 reads one row at a time
        {0, 3, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        const std::string t = table_of(c.rows);
        BatchPipe pipe = open("SELECT N FROM " + t + " ORDER BY N", c.batch_size, c.prefetch);
        EXPECT_EQ(drain(pipe), c.sizes);
        EXPECT_TRUE(is_end(next(pipe)));  // still the end
        wait_for([&] { return standin().open_handles("stmt") == 0 && core_->pool->idle_count() == 1; });
    }
    EXPECT_EQ(count_calls(logged_calls(), "SQLCancel"), 0);
}

TEST_F(BatchStreamTest, TheProducerIsAtMostCapacityPlusOneBatchesAhead) {
    const std::string t = table_of(10);
    standin().clear_log();
    BatchPipe pipe = open("SELECT N FROM " + t + " ORDER BY N", 1, 2);
    auto& channel = *pipe.consumer()->channel;
    for (int consumed = 0; consumed < 4; ++consumed) {
        wait_for([&] { return channel.sender_waiting(); });
        EXPECT_EQ(channel.queued(), 2u);
        // capacity queued, one waiting to be sent, everything consumed before
        EXPECT_EQ(count_calls(logged_calls(), "SQLFetch"), consumed + 3);
        Step step = next(pipe);
        ASSERT_TRUE(step && *step);
        EXPECT_EQ(first_value(step), consumed + 1);
    }
}

TEST_F(BatchStreamTest, ATimeoutOrAFailedFetchLosesNoRowAndTheStreamGoesOn) {
    const std::string t = table_of(4);
    standin().script("delay on=SQLFetch ms=1500");  // the first fetch outlasts the timeout
    standin().script("fail on=SQLFetch skip=3 state=HY001 message=boom");  // the second batch's first fetch
    BatchPipe pipe = open("SELECT N FROM " + t + " ORDER BY N", 2, 2);
    Step late = next(pipe, 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), EngineError::Kind::Interface);
    EXPECT_EQ(format_engine_error(late.error()),
              "uso invalido de la interfaz: stream_batches: timeout de 1s esperando el lote");
    Step first = next(pipe);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(first_value(first), 1);
    Step failed = next(pipe);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::Query);
    // The failed fetch dropped the row it would have read; the next fetch goes on from there.
    Step rest = next(pipe);
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(first_value(rest), 4);
    EXPECT_TRUE(is_end(next(pipe)));
}

// Cancel sends one SQLCancel, which stops the running fetch, and the
// connection leaves the pool; close and a freed stream send none... except
// that freeing counts as a cancel. In every case the statement goes only
// after the running fetch, and the connection only after the statement.
TEST_F(BatchStreamTest, CancelCloseAndFreeDuringARunningFetch) {
    enum class Action { Cancel, Close, Free };
    struct Case {
        Action action;
        int sql_cancels;
        bool disconnected;
    };
    const Case cases[] = {{Action::Cancel, 1, true}, {Action::Close, 0, false}, {Action::Free, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        const std::string t = table_of(3);
        const int slow = standin().script("delay on=SQLFetch ms=3000");
        standin().clear_log();
        std::optional<BatchPipe> pipe(open("SELECT N FROM " + t, 10, 2));
        wait_for([&] { return standin().rule_fired(slow) == 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside the driver's delay
        auto consumer = pipe->consumer();
        switch (c.action) {
            case Action::Cancel:
                pipe->cancel();
                break;
            case Action::Close:
                pipe->close();
                break;
            case Action::Free:
                pipe.reset();
                break;
        }
        if (c.action != Action::Free) {
            EXPECT_TRUE(is_end(taken(block_on(runtime_, batch_stream_next(consumer, 0)))));
        }
        const std::size_t kept = c.disconnected ? 0 : 1;
        wait_for([&] { return standin().open_handles("stmt") == 0; });
        wait_for([&] {
            // The driver logs a call once it has returned.
            return core_->pool->size() == kept && core_->pool->idle_count() == kept &&
                   standin().open_handles("connected") == static_cast<long>(kept) &&
                   count_calls(logged_calls(), "SQLDisconnect") == (c.disconnected ? 1 : 0);
        });
        auto calls = logged_calls();
        EXPECT_EQ(count_calls(calls, "SQLCancel"), c.sql_cancels);
        const int fetch_ended = position_of(calls, "SQLFetch");
        const int freed = position_of(calls, "SQLFreeHandle", "SQLFreeHandle S");
        EXPECT_GT(freed, fetch_ended);
        if (c.disconnected) {
            EXPECT_GT(position_of(calls, "SQLDisconnect"), freed);
            EXPECT_EQ(core_->pool->size(), 0u);
        } else {
            EXPECT_EQ(count_calls(calls, "SQLDisconnect"), 0);
        }
        pipe.reset();  // freeing a closed stream sends nothing more
        EXPECT_EQ(count_calls(logged_calls(), "SQLCancel"), c.sql_cancels);
        standin().reset();
        standin().configure("users", "TESTUSER:TESTPWD");
        standin().configure("systems", "TESTSYS");
    }
}

TEST_F(BatchStreamTest, OverlappingAndCancelledStepsLoseNoBatch) {
    const std::string t = table_of(3);
    const int slow = standin().script("delay on=SQLFetch ms=400");
    BatchPipe pipe = open("SELECT N FROM " + t + " ORDER BY N", 1, 1);
    auto strand = asio::make_strand(runtime_.executor());
    // A step cancelled while it waits leaves its batch to the next one.
    asio::cancellation_signal signal;
    auto cancelled = asio::co_spawn(strand, boxed_next(pipe.consumer()),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    wait_for([&] { return standin().rule_fired(slow) == 1; });
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_THROW(cancelled.get(), std::system_error);
    // Two steps at once: the second waits for the first, and both get a batch.
    auto a = asio::co_spawn(strand, boxed_next(pipe.consumer()), asio::use_future);
    auto b = asio::co_spawn(runtime_.executor(), boxed_next(pipe.consumer()), asio::use_future);
    Step first = *a.get();
    Step second = *b.get();
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(first_value(first) + first_value(second), 3);  // rows 1 and 2, nothing skipped
    Step third = next(pipe);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(first_value(third), 3);
    EXPECT_TRUE(is_end(next(pipe)));
    wait_for([&] { return standin().open_handles("stmt") == 0 && core_->pool->idle_count() == 1; });
}

}  // namespace
}  // namespace kestrune
