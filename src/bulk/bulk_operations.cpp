/*
 * Runs the engine's bulk methods along three paths: one pooled job running executebatch_core for
 * the serial call, run_bulk spreading an in-memory row list over several workers, and
 * run_bulk_from_source for a RowSource. The multi-worker paths check the statement with
 * prepare_insert before any connection is taken. They then reduce the BulkOutcome either to a
 * BulkReport, with fail_fast forced on, or to a ParallelReport of counts and failures.
 * engine_parallel_execute instead runs whole tasks through lanes that share one mutex-guarded
 * TaskBoard, and reads the results only after every lane has been joined.
 */
#include "bulk/bulk_operations.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "bulk/bulk_runner.h"
#include "bulk/source_runner.h"
#include "engine/operations.h"
#include "runtime/join_all.h"

namespace kestrune {

namespace {

// The callable handed to run_pooled_job. It holds the budget and the progress counter by
// shared_ptr so they live as long as the job. It moves its rows into executebatch_core, so each
// instance serves a single call.
struct SerialWork {
    std::shared_ptr<SharedBudget> budget;
    std::string sql;
    BulkRows rows;
    uint64_t batch_size;
    std::shared_ptr<ProgressCount> progress;

    Result<BulkReport> operator()(PooledConnection& connection) {
        // Lock-conflict retries block the job's own thread. progress.get() is null when the core
        // carries no counter, which the chunk writer accepts.
        return executebatch_core(connection, *budget, sql, std::move(rows), batch_size, &sleep_on_this_thread,
                                 progress.get());
    }
};

// The statement checked and turned into a builder, before any checkout.
asio::awaitable<Result<BulkOutcome>> run_insert(std::string sql, BulkRows rows, CoreHandle core,
                                                uint64_t batch_size, uint64_t max_workers, bool fail_fast) {
    // A statement that does not fit the rows fails here, before run_bulk checks out any
    // connection.
    Result<SharedBuilder> builder = prepare_insert(sql, rows);
    if (!builder) co_return std::move(builder).error();
    // The rows move into one shared const list that every worker reads by range, so no worker
    // copies them.
    auto shared_rows = std::make_shared<const BulkRows>(std::move(rows));
    auto run = run_bulk(std::move(builder).value(), max_workers, batch_size, std::move(shared_rows),
                        std::move(core), fail_fast);
    // The asio awaitable does nothing until it is awaited, so the run starts here.
    co_return co_await std::move(run);
}

asio::awaitable<Result<BulkOutcome>> run_insert_from_source(std::string sql,
                                                            std::unique_ptr<RowSource> source,
                                                            CoreHandle core, uint64_t batch_size,
                                                            uint64_t max_workers, bool fail_fast,
                                                            uint64_t held_connections) {
    // The builder is the last field set, and only once the statement has passed its check.
    SourceRun run;
    run.batch_size = batch_size;
    run.max_workers = max_workers;
    run.fail_fast = fail_fast;
    run.held_connections = held_connections;
    // The source's rows are not made yet, so the statement is checked against the source's width
    // instead of a row list.
    Result<SharedBuilder> builder = prepare_insert(sql, source->width());
    if (!builder) co_return std::move(builder).error();
    run.builder = std::move(builder).value();
    auto write = run_bulk_from_source(std::move(run), std::move(source), std::move(core));
    co_return co_await std::move(write);
}

// One task's outcome, with its place in the caller's list.
struct FinishedTask {
    std::size_t index;
    Result<BulkReport> result;
};

// The tasks not yet started, and those finished in finishing order.
struct TaskBoard {
    // Guards next, tasks and finished, which every lane reads and writes.
    std::mutex mutex;
    std::vector<BulkTask> tasks;
    // Index of the next task to hand out; every task before it has already been moved out to a
    // lane.
    std::size_t next = 0;
    // Filled in finishing order, not list order; each entry's index gives back its place in the
    // caller's list.
    std::vector<FinishedTask> finished;
};

// Starts the next task whenever the previous one of this lane has finished.
asio::awaitable<bool> task_lane(std::shared_ptr<TaskBoard> board, CoreHandle core, uint64_t batch_size) {
    // Each turn claims one task under the lock and runs it with the lock released. The lane ends
    // only when no task is left to claim.
    for (;;) {
        std::size_t index;
        BulkTask task;
        {
            std::lock_guard lock(board->mutex);
            // Always true; the lanes' results only signal that they have ended.
            if (board->next == board->tasks.size()) co_return true;
            // The index is claimed and the task moved out in one locked step, so no two lanes take
            // the same task.
            index = board->next++;
            task = std::move(board->tasks[index]);
        }
        // Each task is its own pooled job on its own connection. The board's lock is not held
        // across the await, so other lanes keep claiming tasks meanwhile.
        auto job = run_pooled_job(core, SerialWork{core->budget, std::move(task.sql), std::move(task.rows),
                                                   batch_size, core->progress});
        Result<BulkReport> outcome = co_await std::move(job);
        // This guard ends with the loop turn, so it is released before the next claim takes the
        // lock again.
        std::lock_guard lock(board->mutex);
        board->finished.push_back({index, std::move(outcome)});
    }
}

}  // namespace

asio::awaitable<Result<BulkReport>> engine_executebatch_serial(std::string sql, BulkRows rows,
                                                               CoreHandle core, uint64_t batch_size) {
    // Copied out before core is moved into run_pooled_job below, after which core can no longer be
    // read.
    std::shared_ptr<SharedBudget> budget = core->budget;
    std::shared_ptr<ProgressCount> progress = core->progress;
    auto job = run_pooled_job(std::move(core), SerialWork{std::move(budget), std::move(sql), std::move(rows),
                                                          batch_size, std::move(progress)});
    co_return co_await std::move(job);
}

asio::awaitable<Result<BulkReport>> engine_executebatch_parallel(std::string sql, BulkRows rows,
                                                                 CoreHandle core, uint64_t batch_size,
                                                                 uint64_t max_workers) {
    // fail_fast is fixed to true, so any statement failure ends the call. Only the counts and the
    // statements written are reported.
    auto run = run_insert(std::move(sql), std::move(rows), std::move(core), batch_size, max_workers, true);
    Result<BulkOutcome> outcome = co_await std::move(run);
    if (!outcome) co_return std::move(outcome).error();
    co_return BulkReport{outcome->rows_affected, outcome->batches};
}

asio::awaitable<Result<ParallelReport>> engine_batch_execute(std::string sql, BulkRows rows, CoreHandle core,
                                                             uint64_t batch_size, uint64_t max_workers,
                                                             bool fail_fast) {
    auto run =
        run_insert(std::move(sql), std::move(rows), std::move(core), batch_size, max_workers, fail_fast);
    Result<BulkOutcome> outcome = co_await std::move(run);
    if (!outcome) co_return std::move(outcome).error();
    // Failures are kept here, and the statement count is dropped.
    co_return ParallelReport{outcome->rows_affected, std::move(outcome->failures)};
}

asio::awaitable<Result<BulkReport>> engine_executebatch_source(std::string sql,
                                                               std::unique_ptr<RowSource> source,
                                                               CoreHandle core, uint64_t batch_size,
                                                               uint64_t max_workers,
                                                               uint64_t held_connections) {
    // fail_fast is fixed to true, as in engine_executebatch_parallel.
    auto write = run_insert_from_source(std::move(sql), std::move(source), std::move(core), batch_size,
                                        max_workers, true, held_connections);
    Result<BulkOutcome> outcome = co_await std::move(write);
    if (!outcome) co_return std::move(outcome).error();
    co_return BulkReport{outcome->rows_affected, outcome->batches};
}

asio::awaitable<Result<ParallelReport>> engine_batch_execute_source(std::string sql,
                                                                    std::unique_ptr<RowSource> source,
                                                                    CoreHandle core, uint64_t batch_size,
                                                                    uint64_t max_workers, bool fail_fast,
                                                                    uint64_t held_connections) {
    auto write = run_insert_from_source(std::move(sql), std::move(source), std::move(core), batch_size,
                                        max_workers, fail_fast, held_connections);
    Result<BulkOutcome> outcome = co_await std::move(write);
    if (!outcome) co_return std::move(outcome).error();
    co_return ParallelReport{outcome->rows_affected, std::move(outcome->failures)};
}

asio::awaitable<Result<ParallelReport>> engine_parallel_execute(std::vector<BulkTask> tasks, CoreHandle core,
                                                                uint64_t batch_size, uint64_t max_workers,
                                                                bool fail_fast) {
    // Lanes = min(max(max_workers, 1), task count). For example, max_workers 0 with 5 tasks gives
    // 1 lane, and max_workers 8 with 3 tasks gives 3 lanes. An empty list starts no lanes.
    const std::size_t lanes = std::min<uint64_t>(std::max<uint64_t>(max_workers, 1), tasks.size());
    auto board = std::make_shared<TaskBoard>();
    board->tasks = std::move(tasks);
    std::vector<asio::awaitable<bool>> children;
    for (std::size_t i = 0; i < lanes; ++i) children.push_back(task_lane(board, core, batch_size));
    auto all = join_all(std::move(children));
    // Every lane has ended before any result is read, so even with fail_fast every task has run to
    // its end.
    co_await std::move(all);
    ParallelReport report;
    std::lock_guard lock(board->mutex);
    // Walked in finishing order. With fail_fast, the first failure to finish is returned, and the
    // counts already summed are discarded with it.
    for (FinishedTask& task : board->finished) {
        if (task.result) {
            // Once any task's count is -1, the total stays -1.
            add_row_count(report.rows_affected, task.result->rows_affected);
        } else if (fail_fast) {
            co_return std::move(task.result).error();
        } else {
            // The index is the task's position in the caller's list, taken from FinishedTask.
            report.failures.push_back(TaskFailure::from_error(task.index, task.result.error()));
        }
    }
    co_return report;
}

}  // namespace kestrune
