// The operation bodies of the Arrow reads: the whole result in one job
// (fetch_arrow), and a stream of batches over the stream machinery of
// stream/stream_pipe.h (stream_arrow). Plain C++; the Python edges are in
// arrow_read/, arrow_partitions/ and blocking/.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/arrow_batch.h"
#include "arrow/arrow_cursor.h"
#include "core/held_checkout.h"
#include "core/param_value.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "stream/stream_pipe.h"

namespace kestrune {

inline std::size_t payload_rows(const ColumnarBatch& batch) noexcept {
    return static_cast<std::size_t>(batch.rows());
}

using HeldColumnar = HeldCheckout<ColumnarCursor>;
// A batch (empty: the end of the data) or the error of one step.
using ColumnarMessage = Result<ColumnarBatch>;
using ColumnarPipe = StreamPipe<ColumnarMessage>;
inline ColumnarMessage arrow_message(ColumnarBatch batch) { return ColumnarMessage(std::move(batch)); }
using ColumnarDelivery = PayloadDelivery<ColumnarMessage, ColumnarBatch, &arrow_message>;

// The body of fetch_arrow: the statement run and every row read in one job
// on a pooled connection, in batches of kArrowBatchRows.
asio::awaitable<Result<ColumnarResult>> engine_fetch_arrow(CoreHandle core, std::string sql,
                                                           std::vector<ParamValue> params,
                                                           ColumnarReadOptions read);

// Checks a connection out and opens the statement in one job; on failure the
// connection is back in the pool first. A fetch reads at most `batch_rows`
// rows (a stream's batch), so that no step reads far past its batch.
asio::awaitable<Result<HeldColumnar>> engine_open_arrow_cursor(CoreHandle core, std::string sql,
                                                               std::vector<ParamValue> params,
                                                               ColumnarReadOptions read, uint64_t batch_rows);

// The producer's step: the next batch of up to `rows` rows; an empty batch is the last.
using ColumnarProducerStep = FetchStep<ColumnarCursor, &fetch_arrow_batch>;

struct OpenedColumnarStream {
    std::shared_ptr<const std::vector<ColumnarField>> fields;
    ColumnarPipe pipe;
};

// The producer of an opened statement started on `rt`, with a channel of
// max(prefetch_batches, 1) batches.
OpenedColumnarStream start_arrow_stream(Runtime& rt, HeldColumnar held, uint64_t batch_rows,
                                        uint64_t prefetch_batches);

// The body of Db2iEngine.stream_arrow: the statement opened, then its
// producer started on the runtime that runs this body.
asio::awaitable<Result<OpenedColumnarStream>> open_arrow_stream(CoreHandle core, std::string sql,
                                                                std::vector<ParamValue> params,
                                                                ColumnarReadOptions read, uint64_t batch_rows,
                                                                uint64_t prefetch_batches);

// The consumer's step: the next batch, none at the end, a step's error, or
// Interface "stream_arrow: timeout de {}s esperando el lote".
asio::awaitable<Result<ColumnarDelivery>> arrow_stream_next(
    std::shared_ptr<PipeConsumer<ColumnarMessage>> consumer, uint32_t query_timeout);

}  // namespace kestrune
