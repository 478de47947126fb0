/*
 * Drives one parallel bulk insert. run_bulk sizes the statements from the budget, builds one
 * BulkJob that all workers share, and starts a bounded number of pooled workers. Each worker loops
 * in bulk_worker_task, popping ranges from the job's queue and putting halves back when a
 * statement is too long. Under fail_fast, the job's stop flag makes the other workers quit at
 * their next pop. sum_outcomes then folds the results of the workers that ended normally.
 */
#include "bulk/bulk_runner.h"

#include <algorithm>
#include <optional>

#include "bulk/statement_budget.h"

namespace kestrune {

namespace {

// Holds the job by shared_ptr, so the job lives as long as any worker still uses it.
struct BulkWorker {
    std::shared_ptr<BulkJob> job;
    Result<BulkOutcome> operator()(PooledConnection& connection) {
        return bulk_worker_task(connection, *job);
    }
};

}  // namespace

BulkOutcome sum_outcomes(std::vector<WorkerEnd<BulkOutcome>> finished) {
    BulkOutcome run;
    for (WorkerEnd<BulkOutcome>& worker : finished) {
        // A failed worker's error is chosen by workers_error, not here.
        if (!worker.result) continue;
        add_row_count(run.rows_affected, worker.result->rows_affected);
        run.batches += worker.result->batches;
        for (TaskFailure& failure : worker.result->failures) run.failures.push_back(std::move(failure));
    }
    return run;
}

Result<BulkOutcome> bulk_worker_task(const PooledConnection& connection, BulkJob& job) {
    ChunkWriter writer(connection, *job.budget, *job.builder, job.sleep, job.progress.get());
    BulkOutcome outcome;
    // The flag is checked once per range, so a worker that is already sending a statement finishes
    // it before it stops.
    while (!job.stop.load(std::memory_order_relaxed)) {
        const std::optional<ChunkRange> range = job.queue.pop();
        if (!range) break;
        Result<bool> sent = writer.send(range->count, chunk_parameters(*job.rows, *range));
        if (sent) {
            // The range goes back to the queue as two halves, which any worker may then pop.
            if (!*sent) job.queue.split(range->start, range->count);
        } else if (job.fail_fast) {
            job.stop.store(true, std::memory_order_relaxed);
            return std::move(sent).error();
        } else {
            // The range's rows stay unwritten. Its first row indexes the failure, and the worker
            // moves on to the next range.
            outcome.failures.push_back(TaskFailure::from_error(range->start, sent.error()));
        }
    }
    outcome.rows_affected = writer.written().rows_affected;
    outcome.batches = writer.written().batches;
    return outcome;
}

asio::awaitable<Result<BulkOutcome>> run_bulk(SharedBuilder builder, uint64_t max_workers,
                                              uint64_t batch_size, std::shared_ptr<const BulkRows> rows,
                                              CoreHandle core, bool fail_fast, RetrySleep sleep) {
    // An empty row list returns an empty outcome without touching the budget or the pool.
    if (rows->empty()) co_return BulkOutcome{};
    const uint64_t per_statement = rows_per_statement(*builder, batch_size, rows->size(), *core->budget);
    const uint64_t row_count = rows->size();
    auto job = std::make_shared<BulkJob>(std::move(builder), std::move(rows), per_statement, core->budget,
                                         fail_fast);
    job->sleep = sleep;
    job->progress = core->progress;
    // For example, a pool of 4, 10 rows and max_workers 0 give min(4, 10, 1) = 1 worker, while a
    // pool of 4, 2 rows and max_workers 8 give 2 workers.
    const uint64_t workers =
        std::min({std::max<uint64_t>(core->pool_size, 1), row_count, std::max<uint64_t>(max_workers, 1)});
    auto all = run_pooled_workers(core, workers, BulkWorker{job});
    std::vector<WorkerEnd<BulkOutcome>> finished = co_await std::move(all);
    // Whether the queue still holds ranges tells workers_error if a failed checkout left rows
    // unwritten.
    if (const EngineError* error = workers_error(finished, !job->queue.empty())) co_return *error;
    co_return sum_outcomes(std::move(finished));
}

}  // namespace kestrune
