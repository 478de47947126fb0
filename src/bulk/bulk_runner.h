// The parallel bulk runner: the rows of one multi-row statement cut into
// ranges in one shared queue, and a few workers, each on its own pooled
// connection, taking ranges until the queue is empty.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "bulk/chunk_executor.h"
#include "bulk/multirow_insert.h"
#include "bulk/range_queue.h"
#include "bulk/reports.h"
#include "engine/engine_core.h"
#include "engine/pooled_workers.h"
#include "errors/result.h"

namespace kestrune {

// What one worker, or a whole run, did.
struct BulkOutcome {
    std::vector<TaskFailure> failures;  // in the order they occurred
    int64_t rows_affected = 0;          // -1 once any statement's count was unknown
    uint64_t batches = 0;               // successful statements
};

// The state of one run, shared by its workers.
struct BulkJob {
    BulkJob(SharedBuilder builder, std::shared_ptr<const BulkRows> rows, uint64_t rows_per_statement,
            std::shared_ptr<SharedBudget> budget, bool fail_fast)
        : builder(std::move(builder)),
          rows(std::move(rows)),
          queue(this->rows->size(), rows_per_statement),
          budget(std::move(budget)),
          fail_fast(fail_fast) {}

    SharedBuilder builder;
    std::shared_ptr<const BulkRows> rows;
    RangeQueue queue;
    std::atomic<bool> stop{false};
    std::shared_ptr<SharedBudget> budget;
    bool fail_fast;
    RetrySleep sleep = &sleep_on_this_thread;
    std::shared_ptr<ProgressCount> progress;  // counts the rows written, when the caller asks
};

// One worker's loop on one connection: pop a range, send its statement, halve
// it when it is too long, record or stop on any other failure (fail_fast: set
// the stop flag and return the error, the worker's counts dropped).
Result<BulkOutcome> bulk_worker_task(const PooledConnection& connection, BulkJob& job);

// The workers' counts summed and their failures concatenated in the order the
// workers finished; the ends of failed workers (see workers_error) add nothing.
BulkOutcome sum_outcomes(std::vector<WorkerEnd<BulkOutcome>> finished);

// Runs `rows` through min(pool size, rows, max(max_workers, 1)) workers and
// waits for all of them. The first statement failure that stopped a worker is
// the run's error. A worker that could not check a connection out leaves its
// share to the others: its error is the run's only when rows were left
// unwritten. Otherwise the counts are summed and the failures concatenated in
// the order the workers finished.
asio::awaitable<Result<BulkOutcome>> run_bulk(SharedBuilder builder, uint64_t max_workers,
                                              uint64_t batch_size, std::shared_ptr<const BulkRows> rows,
                                              CoreHandle core, bool fail_fast,
                                              RetrySleep sleep = &sleep_on_this_thread);

}  // namespace kestrune
