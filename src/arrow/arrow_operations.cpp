/*
 * Runs the Arrow reads as engine jobs. fetch_arrow is one pooled job: FetchArrowWork opens the
 * cursor on the job's connection and reads every remaining row in batches of kArrowBatchRows,
 * counted in the core's progress. A stream first opens its cursor with rows per fetch capped at
 * the stream's batch size. start_arrow_stream then shares the cursor's fields with the consumer
 * and starts a producer whose step is fetch_arrow_batch. arrow_stream_next takes the consumer's
 * next delivery within the query timeout.
 */
#include "arrow/arrow_operations.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/operations.h"
#include "stream/open_under_watch.h"

namespace kestrune {

namespace {

// Holds its inputs by value and the progress by shared pointer, so the job carries everything it
// reads.
struct FetchArrowWork {
    std::string sql;
    std::vector<ParamValue> params;
    ColumnarReadOptions read;
    std::shared_ptr<ProgressCount> progress;

    Result<ColumnarResult> operator()(PooledConnection& connection) {
        auto cursor = open_arrow_cursor(connection.handle(), sql, params, read);
        // A failed open returns its error before any row is read, so the progress is not touched.
        if (!cursor) return std::move(cursor).error();
        return fetch_arrow_result(*cursor, kArrowBatchRows, progress.get());
    }
};

}  // namespace

asio::awaitable<Result<ColumnarResult>> engine_fetch_arrow(CoreHandle core, std::string sql,
                                                           std::vector<ParamValue> params,
                                                           ColumnarReadOptions read) {
    // core is moved into run_pooled_job in the next statement, so the progress pointer is copied
    // out first; reading it among that call's arguments could come after the move, since argument
    // order is unspecified.
    std::shared_ptr<ProgressCount> progress = core->progress;
    auto run = run_pooled_job(std::move(core),
                              FetchArrowWork{std::move(sql), std::move(params), read, std::move(progress)});
    co_return co_await std::move(run);
}

asio::awaitable<Result<HeldColumnar>> engine_open_arrow_cursor(CoreHandle core, std::string sql,
                                                               std::vector<ParamValue> params,
                                                               ColumnarReadOptions read,
                                                               uint64_t batch_rows) {
    ColumnarReadLimits limits;
    // Clamps batch_rows into the fetch range, so no single fetch reads past one stream batch: 0
    // becomes 1, and anything above kArrowMaxRowsPerFetch becomes that maximum.
    limits.max_rows_per_fetch =
        static_cast<std::size_t>(std::clamp<uint64_t>(batch_rows, 1, kArrowMaxRowsPerFetch));
    return checkout_and_open<HeldColumnar>(std::move(core), [sql = std::move(sql), params = std::move(params),
                                                             read, limits](SQLHDBC connection) {
        return open_arrow_cursor(connection, sql, params, read, limits);
    });
}

asio::awaitable<Result<OpenedColumnarStream>> open_arrow_stream(CoreHandle core, std::string sql,
                                                                std::vector<ParamValue> params,
                                                                ColumnarReadOptions read, uint64_t batch_rows,
                                                                uint64_t prefetch_batches) {
    // A batch_rows of 0 becomes 1, so the cursor's fetch cap and the producer's step get the same
    // positive count.
    batch_rows = std::max<uint64_t>(batch_rows, 1);
    return open_and_start(
        engine_open_arrow_cursor(std::move(core), std::move(sql), std::move(params), read, batch_rows),
        [batch_rows, prefetch_batches](Runtime& rt, HeldColumnar held) {
            return start_arrow_stream(rt, std::move(held), batch_rows, prefetch_batches);
        });
}

OpenedColumnarStream start_arrow_stream(Runtime& rt, HeldColumnar held, uint64_t batch_rows,
                                        uint64_t prefetch_batches) {
    // The fields are copied out before held is moved into the pipe, so the consumer keeps the
    // schema while the producer owns the cursor.
    auto fields = std::make_shared<const std::vector<ColumnarField>>(held.cursor().fields());
    return OpenedColumnarStream{
        std::move(fields),
        start_stream_pipe(rt, std::move(held), ColumnarProducerStep{std::max<uint64_t>(batch_rows, 1)},
                          prefetch_batches)};
}

asio::awaitable<Result<ColumnarDelivery>> arrow_stream_next(
    std::shared_ptr<PipeConsumer<ColumnarMessage>> consumer, uint32_t query_timeout) {
    return next_delivery<ColumnarDelivery>(std::move(consumer), query_timeout, "stream_arrow");
}

}  // namespace kestrune
