// The Python-free half of ProcStream: the opening steps around the argument
// binding (checkout with the catalog lookup, then the CALL), the producer's
// events over the result sets of the CALL, and the consumer's step with the
// state the getters read.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/call_cursor.h"
#include "core/held_checkout.h"
#include "core/proc_catalog.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "stream/stream_pipe.h"

namespace kestrune {

using HeldCall = HeldCheckout<CallCursor>;

// A result set begins.
struct NewSetEvent {
    std::vector<ColumnDesc> columns;
    uint64_t set_index = 0;
};
// A non-empty batch of the current result set.
struct RowsEvent {
    std::vector<CellRow> rows;
};
// No further result set: the OUT and INOUT values.
struct DoneEvent {
    std::vector<OutValue> out_values;
};
using ProcEvent = std::variant<NewSetEvent, RowsEvent, DoneEvent>;
using ProcMessage = Result<ProcEvent>;
using ProcPipe = StreamPipe<ProcMessage>;

// A checked-out connection and the procedure's parameters as the catalog lists them.
struct CatalogCheckout {
    HandedOutConnection connection;
    std::vector<ProcParam> params;
    // The watch of a call with a limit (core/call_watch.h), for the CALL too.
    std::shared_ptr<CallWatch> watch;
    // The trace of a call its engine's listeners hear of, or null.
    std::shared_ptr<CallTrace> trace;
};

// Checks a connection out, then looks the procedure up in one job. A failed
// lookup gives the connection back inside the job; a procedure the catalog
// does not list, or lists without parameters, is Parameter "{method}: no se
// encontro el procedimiento {schema}.{proc} en el catalogo (o no tiene
// parametros)", the connection back in the pool.
asio::awaitable<Result<CatalogCheckout>> proc_stream_catalog(CoreHandle core, std::string schema,
                                                             std::string proc, std::string_view method);

// Executes the CALL in one job; on failure the connection goes back to the
// pool first. A job that ends abnormally gives Connect "panic: ...".
asio::awaitable<Result<HeldCall>> proc_stream_call(CatalogCheckout checkout, std::string schema,
                                                   std::string proc, std::vector<OptionalParam> values);

// The producer's steps: first the current result set (or Done when the CALL
// left none with columns), then fetches of up to batch_size rows; an empty
// fetch moves on to the next result set within the same step. A failed fetch
// is a message like any other; a failed advance is the last one.
struct ProcStep {
    uint64_t batch_size = 1;
    bool started = false;
    StepOutput<ProcMessage> operator()(HeldCall& held);
};

// Starts the producer on `rt` (batch size at least 1, channel capacity max(prefetch, 1)).
ProcPipe start_proc_pipe(Runtime& rt, HeldCall held, uint64_t batch_size, uint64_t prefetch_batches);

// What __anext__ and the getters share; its mutex is held only for copies.
struct ProcStreamShared {
    std::mutex mutex;
    std::shared_ptr<const std::vector<ColumnDesc>> columns;
    std::vector<std::string> names;
    std::optional<std::vector<OutValue>> out_values;
    uint64_t set_index = 0;
    bool done = false;
};

inline ProcMessage proc_rows_message(std::vector<CellRow> rows) {
    return ProcMessage(ProcEvent(RowsEvent{std::move(rows)}));
}

// One step's batch with its set index and the columns it was read with.
struct ProcDelivery {
    RowsDelivery<ProcMessage, &proc_rows_message> rows;
    uint64_t set_index = 0;
    std::shared_ptr<const std::vector<ColumnDesc>> columns;
};

// The consumer's step: a batch with its set index and columns, or none at
// the end (after Done, a failed advance, a cancel or a close). A new result
// set updates the shared state and the step goes on waiting, with a new time
// limit. Done stores the OUT values. Timeout: Interface "call_proc_stream:
// timeout de {}s esperando el lote".
asio::awaitable<Result<ProcDelivery>> proc_stream_next(std::shared_ptr<PipeConsumer<ProcMessage>> consumer,
                                                       std::shared_ptr<ProcStreamShared> shared,
                                                       uint32_t query_timeout);

// The state before the first step: the cursor's current result set, index 0.
std::shared_ptr<ProcStreamShared> initial_proc_shared(const CallCursor& cursor);

}  // namespace kestrune
