// An Arrow stream's unread batches handed to a consumer of Arrow's C stream
// interface (ArrowArrayStream): pyarrow's RecordBatchReader, DuckDB, polars.
// No Python here: the consumer may call from any thread, with or without the
// interpreter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow/arrow_batch.h"
#include "arrow/arrow_operations.h"
#include "arrow/own_stream.h"
#include "core/call_watch.h"
#include "errors/result.h"
#include "runtime/runtime.h"

namespace kestrune {

// Moves `pipe` into `out`. Each get_next waits on the calling thread, while
// `rt` runs the step, for the stream's next batch (at most `query_timeout` seconds, 0 for
// no limit) and exports it; the end of the data is the released array that
// ends a C stream, and a failed batch is the stream's error (its text masked,
// by get_last_error). Releasing `out` closes the stream: a step that is
// running ends first, then the connection goes back to its pool. `holder`
// names the engine whose pool lent the stream its connection (compared, never
// read).
Status export_pipe_stream(Runtime& rt, std::shared_ptr<const std::vector<ColumnarField>> fields,
                          ColumnarPipe pipe, uint32_t query_timeout, const void* holder,
                          ArrowArrayStream* out);

// An opened statement's rows as a C stream read on the calling thread: each
// get_next fetches up to `batch_rows` rows into a batch; at the end, and at
// the release, the statement is freed and the connection given back. With a
// `watch`, each fetch is a job of that call (core/call_watch.h): its limit or
// its cancelled task cancels the fetch, and once the watch has fired no
// fetch starts.
Status export_cursor_stream(HeldColumnar held, uint64_t batch_rows, ArrowArrayStream* out,
                            std::shared_ptr<CallWatch> watch = nullptr);

}  // namespace kestrune
