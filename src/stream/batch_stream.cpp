/*
 * Opens a cursor inside a blocking job that owns a pooled connection, then starts a prefetching
 * pipe of batch-fetch steps over the held rows. open_batch_stream awaits engine_open_cursor, which
 * checks out a connection and runs an OpenCursorJob. It then copies the columns out and hands the
 * rows to start_batch_pipe. Consumers read the batches through batch_stream_next.
 */
#include "stream/batch_stream.h"

#include <algorithm>
#include <utility>

#include "engine/operations.h"

namespace kestrune {

namespace {

// open_cursor_task: owns the connection and the statement's inputs.
struct OpenCursorJob {
    HandedOutConnection connection;
    std::string sql;
    std::vector<ParamValue> params;
    std::shared_ptr<CallWatch> watch;

    Result<HeldRows> operator()() {
        // The call's watch is tied to this connection while the cursor opens, and hand_over ends
        // that tie; a failed status from it sends the opened cursor to discard_cancelled.
        CallWatch::Job watched(std::move(watch), &connection);
        Result<RowCursor> cursor = open_cursor(connection->handle(), sql, params);
        // Opened, the statement is the stream's: no limit of the call reaches it.
        Status kept = watched.hand_over();
        // When opening fails, the connection goes back to the pool and the open error is returned,
        // whatever hand_over reported.
        if (!cursor) {
            release_pooled_connection(std::move(connection));
            return std::move(cursor).error();
        }
        if (!kept)
            return discard_cancelled(std::move(connection), std::move(cursor).value(), std::move(kept));
        return HeldRows(std::move(connection), std::move(cursor).value());
    }
};

}  // namespace

asio::awaitable<Result<HeldRows>> engine_open_cursor(CoreHandle core, std::string sql,
                                                     std::vector<ParamValue> params) {
    auto checkout = call_checkout(core);
    Result<HandedOutConnection> connection = co_await std::move(checkout);
    if (!connection) co_return std::move(connection).error();
    auto open =
        run_job(OpenCursorJob{std::move(connection).value(), std::move(sql), std::move(params), core->watch});
    co_return co_await std::move(open);
}

StepOutput<BatchMessage> BatchFetchStep::operator()(HeldRows& held) {
    BatchMessage rows = fetch_batch(held.cursor(), batch_size);
    // last is set only for a batch that holds a value and is empty, so a failed fetch does not
    // mark the end.
    const bool last = rows && rows->empty();
    return StepOutput<BatchMessage>{std::move(rows), last};
}

BatchPipe start_batch_pipe(Runtime& rt, HeldRows held, uint64_t batch_size, uint64_t prefetch_batches) {
    // A batch size of 0 becomes 1, while 500 stays 500.
    return start_stream_pipe(rt, std::move(held), BatchFetchStep{std::max<uint64_t>(batch_size, 1)},
                             prefetch_batches);
}

asio::awaitable<Result<BatchDelivery>> batch_stream_next(std::shared_ptr<PipeConsumer<BatchMessage>> consumer,
                                                         uint32_t query_timeout) {
    return next_delivery<BatchDelivery>(std::move(consumer), query_timeout, "stream_batches");
}

asio::awaitable<Result<OpenedBatchStream>> open_batch_stream(CoreHandle core, std::string sql,
                                                             std::vector<ParamValue> params,
                                                             uint64_t batch_size, uint64_t prefetch_batches) {
    auto open = engine_open_cursor(std::move(core), std::move(sql), std::move(params));
    Result<HeldRows> held = co_await std::move(open);
    if (!held) co_return std::move(held).error();
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("open_batch_stream: awaited outside any runtime");
    // The columns are copied out before held is moved into the pipe, which takes the rows.
    std::vector<ColumnDesc> columns = held->cursor().columns();
    co_return OpenedBatchStream{std::move(columns),
                                start_batch_pipe(*rt, std::move(held).value(), batch_size, prefetch_batches)};
}

}  // namespace kestrune
