// Bulk writing from a RowSource: one job makes the chunks while a few
// workers, each on its own pooled connection, write them, so that neither
// waits for the other and only a few chunks per worker exist at any moment.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "bulk/bulk_runner.h"
#include "core/row_source.h"

namespace kestrune {

struct SourceRun {
    SharedBuilder builder;
    uint64_t batch_size = 0;   // rows per statement at most, before the budget
    uint64_t max_workers = 1;  // at least 1
    bool fail_fast = true;
    // Connections of the pool the caller holds meanwhile (a stream of the
    // same engine that feeds the source): the workers leave them be.
    uint64_t held_connections = 0;
    // What a body that leaves early (its awaiting task cancelled, its limit
    // expired) leaves behind. Off, for a caller's input, whose values have
    // left it and are never dropped: workers already writing go on until the
    // source ends. On, for a source that can be read again (a query): no
    // chunk is made or sent after the statements under way. Either way a
    // source nobody writes any more is dropped.
    bool stop_on_leave = false;
    RetrySleep sleep = &sleep_on_this_thread;
};

// Runs the source through min(pool size - held, max_workers) workers, fewer
// when the whole source fits fewer statements. Statements, halving, lock
// retries and failures as run_bulk: a failure's index is the first row of its
// chunk in the source. A chunk that could not be made is a failure of its
// own. The source's own failure ends the run with its error once the workers
// have written what came before it; with fail_fast, the first failed chunk
// stops the source and the workers. The source is released on the job that
// read it: at its end, or once the run is stopped, after its current read.
asio::awaitable<Result<BulkOutcome>> run_bulk_from_source(SourceRun run, std::unique_ptr<RowSource> source,
                                                          CoreHandle core);

}  // namespace kestrune
