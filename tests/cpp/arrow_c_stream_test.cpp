// An Arrow stream handed to a consumer of the C stream interface, over the
// stand-in driver: get_next from a thread of the consumer's own until the
// end, its batches validated by nanoarrow; a release before the end; a failed
// batch as the stream's error, the rest after it.
#include "arrow_read/arrow_c_stream.h"

#include <gtest/gtest.h>
#include <nanoarrow/nanoarrow.h>

#include <string>
#include <thread>
#include <vector>

#include "arrow_view.h"
#include "standin_pool.h"

namespace kestrune {
namespace {

using namespace kestrune::testing;

class ArrowCStreamTest : public StandInPool {
protected:
    // The query's stream, handed over into `out`.
    void hand_over(const std::string& sql, uint64_t batch_rows, ArrowArrayStream* out) {
        Result<HeldColumnar> held =
            block_on(runtime_, engine_open_arrow_cursor(core_, sql, {}, {}, batch_rows));
        ASSERT_TRUE(held) << format_engine_error(held.error());
        OpenedColumnarStream opened = start_arrow_stream(runtime_, std::move(held).value(), batch_rows, 2);
        ASSERT_TRUE(export_pipe_stream(runtime_, opened.fields, std::move(opened.pipe), 0, nullptr, out));
    }

    // One get_next: the batch's first column as integers, validated in full;
    // nullopt at the end; the stream's error text on failure.
    static Result<std::optional<std::vector<int64_t>>> next_batch(ArrowArrayStream* stream) {
        ArrowSchema schema;
        EXPECT_EQ(stream->get_schema(stream, &schema), 0);
        ArrowArray array;
        if (int code = stream->get_next(stream, &array); code != 0) {
            schema.release(&schema);
            return EngineError::interface(stream->get_last_error(stream));
        }
        if (array.release == nullptr) {
            schema.release(&schema);
            return std::optional<std::vector<int64_t>>();
        }
        ArrowArrayView view;
        testing::view_validated(&schema, &array, &view);
        std::vector<int64_t> values;
        for (int64_t r = 0; r < array.length; ++r)
            values.push_back(ArrowArrayViewGetIntUnsafe(view.children[0], r));
        ArrowArrayViewReset(&view);
        array.release(&array);
        schema.release(&schema);
        return std::optional<std::vector<int64_t>>(std::move(values));
    }
};

const std::string kNumbers =
    "WITH RECURSIVE c(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM c WHERE N < 25) SELECT N FROM c";

TEST_F(ArrowCStreamTest, AConsumerThreadReadsEveryBatchThenTheEnd) {
    ArrowArrayStream stream;
    hand_over(kNumbers, 10, &stream);
    std::vector<std::size_t> sizes;
    std::vector<int64_t> values;
    std::thread consumer([&] {
        for (;;) {
            auto batch = next_batch(&stream);
            ASSERT_TRUE(batch) << format_engine_error(batch.error());
            if (!*batch) break;
            sizes.push_back((*batch)->size());
            values.insert(values.end(), (*batch)->begin(), (*batch)->end());
        }
        // The end stays the end.
        auto again = next_batch(&stream);
        ASSERT_TRUE(again && !*again);
    });
    consumer.join();
    stream.release(&stream);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
    ASSERT_EQ(values.size(), 25u);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<int64_t>(i + 1));
    wait_for([] { return standin().open_handles("stmt") == 0; });
}

TEST_F(ArrowCStreamTest, AReleaseBeforeTheEndFreesTheStatement) {
    ArrowArrayStream stream;
    hand_over(kNumbers, 5, &stream);
    auto first = next_batch(&stream);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->size(), 5u);
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
    wait_for([] { return standin().open_handles("stmt") == 0; });
    // The connection went back to the pool: both of its connections serve.
    HandedOutConnection a = checkout();
    HandedOutConnection b = checkout();
    EXPECT_TRUE(a && b);
}

TEST_F(ArrowCStreamTest, AFailedBatchIsTheStreamsErrorAndTheRestFollows) {
    const std::string table = table_of(6);
    // The second fetch fails (two rows a fetch, a batch of two).
    standin().script("fail on=SQLFetch skip=1 state=HY000 message=roto");
    ArrowArrayStream stream;
    hand_over("SELECT N FROM " + table + " ORDER BY N", 2, &stream);
    std::vector<int64_t> rest;
    std::string error;
    for (;;) {
        auto batch = next_batch(&stream);
        if (!batch) {
            EXPECT_TRUE(error.empty()) << "a second error: " << batch.error().text();
            error = batch.error().text();
            continue;
        }
        if (!*batch) break;
        rest.insert(rest.end(), (*batch)->begin(), (*batch)->end());
    }
    stream.release(&stream);
    EXPECT_NE(error.find("roto"), std::string::npos) << error;
    ASSERT_GE(rest.size(), 3u);
    EXPECT_EQ(rest.front(), 1);
    EXPECT_EQ(rest.back(), 6);
}

}  // namespace
}  // namespace kestrune
