#include "bulk/bulk_runner.h"

#include <algorithm>
#include <optional>

#include "bulk/statement_budget.h"
#include "engine/operations.h"
#include "runtime/join_all.h"

namespace kestrune {

namespace {

// One worker's result, and whether it got as far as a connection.
struct WorkerResult {
    Result<BulkOutcome> result;
    bool checked_out = true;
};

struct WorkerWork {
    std::shared_ptr<BulkJob> job;
    std::shared_ptr<std::atomic<bool>> started;
    Result<BulkOutcome> operator()(PooledConnection& connection) {
        started->store(true);
        return bulk_worker_task(connection, *job);
    }
};

asio::awaitable<WorkerResult> bulk_worker(CoreHandle core, std::shared_ptr<BulkJob> job) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto run = run_pooled_job(std::move(core), WorkerWork{std::move(job), started});
    Result<BulkOutcome> result = co_await std::move(run);
    // Without a job the error is the checkout's.
    co_return WorkerResult{std::move(result), started->load()};
}

Result<BulkOutcome> fold_workers(std::vector<WorkerResult> finished, const RangeQueue& queue) {
    const EngineError* checkout_error = nullptr;
    for (const WorkerResult& worker : finished) {
        if (worker.result) continue;
        if (worker.checked_out) return worker.result.error();
        if (checkout_error == nullptr) checkout_error = &worker.result.error();
    }
    if (checkout_error != nullptr && !queue.empty()) return *checkout_error;
    BulkOutcome run;
    for (WorkerResult& worker : finished) {
        if (!worker.result) continue;
        add_row_count(run.rows_affected, worker.result->rows_affected);
        run.batches += worker.result->batches;
        for (TaskFailure& failure : worker.result->failures) run.failures.push_back(std::move(failure));
    }
    return run;
}

}  // namespace

Result<BulkOutcome> bulk_worker_task(const PooledConnection& connection, BulkJob& job) {
    ChunkStatements statements(connection);
    BulkOutcome outcome;
    while (!job.stop.load(std::memory_order_relaxed)) {
        const std::optional<ChunkRange> range = job.queue.pop();
        if (!range) break;
        const std::string text = job.builder->text(range->count);
        const uint64_t length = utf16_units(text);
        Result<std::optional<int64_t>> done =
            execute_with_lock_retry(statements, text, chunk_parameters(*job.rows, *range), job.sleep);
        if (done) {
            add_row_count(outcome.rows_affected, statement_row_count(*done, *job.builder, range->count));
            ++outcome.batches;
            record_ok(*job.budget, length);
        } else if (range->count >= 2 && is_statement_too_long(done.error())) {
            record_too_long(*job.budget, length);
            job.queue.split(range->start, range->count);
        } else if (job.fail_fast) {
            job.stop.store(true, std::memory_order_relaxed);
            return std::move(done).error();
        } else {
            outcome.failures.push_back(TaskFailure::from_error(range->start, done.error()));
        }
    }
    return outcome;
}

asio::awaitable<Result<BulkOutcome>> run_bulk(SharedBuilder builder, uint64_t max_workers,
                                              uint64_t batch_size, std::shared_ptr<const BulkRows> rows,
                                              CoreHandle core, bool fail_fast, RetrySleep sleep) {
    if (rows->empty()) co_return BulkOutcome{};
    const uint64_t one_row = utf16_units(builder->text(1));
    const uint64_t two_rows = utf16_units(builder->text(2));
    const uint64_t per_statement =
        chunk_rows_for_budget(one_row, two_rows, batch_size, rows->size(), budget_limit(*core->budget));
    const uint64_t row_count = rows->size();
    auto job = std::make_shared<BulkJob>(std::move(builder), std::move(rows), per_statement, core->budget,
                                         fail_fast);
    job->sleep = sleep;
    const uint64_t workers =
        std::min({std::max<uint64_t>(core->pool_size, 1), row_count, std::max<uint64_t>(max_workers, 1)});
    std::vector<asio::awaitable<WorkerResult>> children;
    for (uint64_t i = 0; i < workers; ++i) children.push_back(bulk_worker(core, job));
    auto all = join_all(std::move(children));
    std::vector<WorkerResult> finished = co_await std::move(all);
    co_return fold_workers(std::move(finished), job->queue);
}

}  // namespace kestrune
