/*
 * Runs Arrow reads on pooled connections, either whole or as a stream. fetch_arrow hands
 * FetchArrowWork to run_pooled_job, which opens a cursor and gathers every row into one
 * ColumnarResult while counting progress. A stream first checks out a connection, opens the cursor
 * in OpenColumnarCursorJob under the call's watch, and pairs the connection and cursor in a
 * HeldColumnar. open_arrow_stream then starts a pipe on the current runtime through
 * start_arrow_stream. arrow_stream_next takes each later delivery from that pipe.
 */
#include "columnar/arrow_operations.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/operations.h"

namespace kestrune {

namespace {

// The job owns the text, the parameters and the progress counter it was given. Run on a pooled
// connection, it opens the cursor and reads every row in batches of kArrowBatchRows, reporting to
// the shared counter.
struct FetchArrowWork {
    std::string sql;
    std::vector<ParamValue> params;
    ColumnarReadOptions read;
    std::shared_ptr<ProgressCount> progress;

    Result<ColumnarResult> operator()(PooledConnection& connection) {
        auto cursor = open_arrow_cursor(connection.handle(), sql, params, read);
        if (!cursor) return std::move(cursor).error();
        return fetch_arrow_result(*cursor, kArrowBatchRows, progress.get());
    }
};

// A job that only opens the cursor; reading happens later in the stream's pipe, on the same
// handed-out connection.
struct OpenColumnarCursorJob {
    HandedOutConnection connection;
    std::string sql;
    std::vector<ParamValue> params;
    ColumnarReadOptions read;
    uint64_t batch_rows = kArrowBatchRows;
    std::shared_ptr<CallWatch> watch;

    Result<HeldColumnar> operator()() {
        ColumnarReadLimits limits;
        // Rows per driver fetch follow batch_rows, clamped to 1 through kArrowMaxRowsPerFetch: 100
        // stays 100, 65536 becomes 4096, and 0 becomes 1.
        limits.max_rows_per_fetch =
            static_cast<std::size_t>(std::clamp<uint64_t>(batch_rows, 1, kArrowMaxRowsPerFetch));
        // The call's watch covers only the open; hand_over then frees the statement from it.
        CallWatch::Job watched(std::move(watch), &connection);
        Result<ColumnarCursor> cursor = open_arrow_cursor(connection->handle(), sql, params, read, limits);
        // Opened, the statement is the stream's: no limit of the call reaches it.
        Status kept = watched.hand_over();
        // A failed open returns the connection to the pool before reporting the error.
        if (!cursor) {
            release_pooled_connection(std::move(connection));
            return std::move(cursor).error();
        }
        // If hand_over reports a failure after a good open, the connection and the opened cursor
        // go to discard_cancelled with that status instead of into a stream.
        if (!kept)
            return discard_cancelled(std::move(connection), std::move(cursor).value(), std::move(kept));
        return HeldColumnar(std::move(connection), std::move(cursor).value());
    }
};

}  // namespace

asio::awaitable<Result<ColumnarResult>> engine_fetch_arrow(CoreHandle core, std::string sql,
                                                           std::vector<ParamValue> params,
                                                           ColumnarReadOptions read) {
    // The counter is copied out before core is moved into the job.
    std::shared_ptr<ProgressCount> progress = core->progress;
    auto run = run_pooled_job(std::move(core),
                              FetchArrowWork{std::move(sql), std::move(params), read, std::move(progress)});
    co_return co_await std::move(run);
}

asio::awaitable<Result<HeldColumnar>> engine_open_arrow_cursor(CoreHandle core, std::string sql,
                                                               std::vector<ParamValue> params,
                                                               ColumnarReadOptions read,
                                                               uint64_t batch_rows) {
    // A failed checkout returns at once, and no job runs.
    auto checkout = call_checkout(core);
    Result<HandedOutConnection> connection = co_await std::move(checkout);
    if (!connection) co_return std::move(connection).error();
    auto open = run_job(OpenColumnarCursorJob{std::move(connection).value(), std::move(sql),
                                              std::move(params), read, batch_rows, core->watch});
    co_return co_await std::move(open);
}

asio::awaitable<Result<OpenedColumnarStream>> open_arrow_stream(CoreHandle core, std::string sql,
                                                                std::vector<ParamValue> params,
                                                                ColumnarReadOptions read, uint64_t batch_rows,
                                                                uint64_t prefetch_batches) {
    // A batch_rows of 0 becomes 1 here, before the fetch clamp and before the pipe step use it.
    batch_rows = std::max<uint64_t>(batch_rows, 1);
    auto open =
        engine_open_arrow_cursor(std::move(core), std::move(sql), std::move(params), read, batch_rows);
    Result<HeldColumnar> held = co_await std::move(open);
    if (!held) co_return std::move(held).error();
    // Starting the pipe needs the runtime this coroutine runs on; without one it throws
    // logic_error.
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("open_arrow_stream: awaited outside any runtime");
    co_return start_arrow_stream(*rt, std::move(held).value(), batch_rows, prefetch_batches);
}

OpenedColumnarStream start_arrow_stream(Runtime& rt, HeldColumnar held, uint64_t batch_rows,
                                        uint64_t prefetch_batches) {
    // The fields are copied into a shared, immutable vector, so the schema is known from the
    // moment the stream opens.
    auto fields = std::make_shared<const std::vector<ColumnarField>>(held.cursor().fields());
    ColumnarProducerStep step{ColumnarFetchStep{std::max<uint64_t>(batch_rows, 1)}};
    return OpenedColumnarStream{std::move(fields),
                                start_stream_pipe(rt, std::move(held), step, prefetch_batches)};
}

// Each call yields the pipe's next delivery, waiting at most query_timeout; "stream_arrow" names
// the method in its messages.
asio::awaitable<Result<ColumnarDelivery>> arrow_stream_next(
    std::shared_ptr<PipeConsumer<ColumnarMessage>> consumer, uint32_t query_timeout) {
    return next_delivery<ColumnarDelivery>(std::move(consumer), query_timeout, "stream_arrow");
}

}  // namespace kestrune
