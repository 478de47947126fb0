// The Python-free half of BatchStream: opening the statement on a pooled
// connection, the fetch step its producer runs, and the consumer's step.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/held_checkout.h"
#include "core/param_value.h"
#include "core/row_cursor.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "stream/stream_pipe.h"

namespace kestrune {

using HeldRows = HeldCheckout<RowCursor>;
// A fetched batch (empty: the end of the data) or the error of one fetch.
using BatchMessage = Result<std::vector<CellRow>>;
using BatchPipe = StreamPipe<BatchMessage>;

// Checks a connection out of the core's pool, then opens the statement in one
// job on the awaiting runtime's blocking pool (allocate, bind, execute,
// describe; no row fetched). On success the connection and the open statement
// come back together; on failure the connection is back in the pool first.
// A job that ends abnormally gives Connect "panic: ...". Cancelling the
// awaiting coroutine during the job lets it finish; its statement is then
// freed and its connection returned.
asio::awaitable<Result<HeldRows>> engine_open_cursor(CoreHandle core, std::string sql,
                                                     std::vector<ParamValue> params);

// The producer's step: one fetch of up to `rows` rows; an empty batch is the last.
using BatchFetchStep = FetchStep<RowCursor, &fetch_batch>;

// Starts the producer on `rt` (a batch size of 0 counts as 1; the channel
// holds max(prefetch_batches, 1) batches).
BatchPipe start_batch_pipe(Runtime& rt, HeldRows held, uint64_t batch_size, uint64_t prefetch_batches);

inline BatchMessage batch_message(std::vector<CellRow> rows) { return BatchMessage(std::move(rows)); }
using BatchDelivery = RowsDelivery<BatchMessage, &batch_message>;

// The consumer's step: the next batch (none at the end: after the last
// batch, a cancel or a close), a fetch's error, or Interface
// "stream_batches: timeout de {}s esperando el lote" when query_timeout
// (seconds, 0 = no limit) passes first; nothing is lost by a timeout.
asio::awaitable<Result<BatchDelivery>> batch_stream_next(std::shared_ptr<PipeConsumer<BatchMessage>> consumer,
                                                         uint32_t query_timeout);

// A stream just opened: its columns and its running producer.
struct OpenedBatchStream {
    std::vector<ColumnDesc> columns;
    BatchPipe pipe;
};

// The awaitable body of stream/stream_batches: engine_open_cursor, then the
// producer started on the runtime that runs this body. The core reference
// goes when the opening ends.
asio::awaitable<Result<OpenedBatchStream>> open_batch_stream(CoreHandle core, std::string sql,
                                                             std::vector<ParamValue> params,
                                                             uint64_t batch_size, uint64_t prefetch_batches);

}  // namespace kestrune
