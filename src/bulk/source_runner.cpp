#include "bulk/source_runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "bulk/statement_budget.h"
#include "engine/operations.h"
#include "runtime/join_all.h"
#include "runtime/oneshot.h"

namespace kestrune {

namespace {

// The chunks between the job that makes them and the workers. Bounded: the
// maker waits while it is full.
class ChunkQueue {
public:
    explicit ChunkQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // Waits for room; false once the run has stopped (the chunk is dropped).
    bool push(SourceChunk chunk) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stopped_ || chunks_.size() < capacity_; });
        if (stopped_) return false;
        chunks_.push_back(std::move(chunk));
        ready_.notify_one();
        return true;
    }

    // The end of the source, or its failure.
    void finish(std::optional<EngineError> error) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        error_ = std::move(error);
        ready_.notify_all();
    }

    // The next chunk; nullopt once the source is finished and drained, or the
    // run stopped.
    std::optional<SourceChunk> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || finished_ || !chunks_.empty(); });
        if (stopped_ || chunks_.empty()) return std::nullopt;
        SourceChunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        room_.notify_one();
        return chunk;
    }

    // No more chunks are made or handed out.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        room_.notify_all();
        ready_.notify_all();
    }

    // Chunks waiting, and whether the source has ended.
    std::pair<std::size_t, bool> state() const {
        std::lock_guard lock(mutex_);
        return {chunks_.size(), finished_};
    }

    // Rows are left unwritten: chunks wait, or the source had more to give.
    bool unwritten() const {
        std::lock_guard lock(mutex_);
        return !chunks_.empty() || !finished_;
    }

    std::optional<EngineError> source_error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::deque<SourceChunk> chunks_;
    std::size_t capacity_;
    bool finished_ = false;
    bool stopped_ = false;
    std::optional<EngineError> error_;
};

// The maker: reads the source into the queue. Once `first` chunks wait (or
// the source ended first) it tells how many chunks there are, so that no
// more workers start than there are statements to send.
struct MakeChunks {
    std::shared_ptr<ChunkQueue> queue;
    std::unique_ptr<RowSource> source;
    uint64_t rows_per_statement;
    std::size_t first;
    OneshotSender<std::size_t> ready;

    void operator()() {
        std::size_t made = 0;
        for (;;) {
            Result<std::optional<SourceChunk>> chunk = source->next(rows_per_statement);
            if (!chunk || !*chunk) {
                queue->finish(chunk ? std::nullopt : std::optional<EngineError>(std::move(chunk).error()));
                break;
            }
            if (!queue->push(std::move(**chunk))) break;
            if (++made == first) ready.send(made);
        }
        if (made < first) ready.send(made);
        // The source (and whatever input it holds) goes on this thread.
        source.reset();
    }
};

struct SourceJob {
    SourceRun run;
    std::shared_ptr<SharedBudget> budget;
    std::shared_ptr<ChunkQueue> queue;
    std::atomic<bool> stop{false};
};

// The chunk's second half, its first kept in `chunk`.
SourceChunk split_off_half(SourceChunk& chunk, std::size_t width) {
    const uint64_t first = chunk.rows / 2;
    SourceChunk second;
    second.start = chunk.start + first;
    second.rows = chunk.rows - first;
    const auto at = static_cast<std::ptrdiff_t>(first * width);
    second.values.assign(std::make_move_iterator(chunk.values.begin() + at),
                         std::make_move_iterator(chunk.values.end()));
    chunk.values.resize(static_cast<std::size_t>(at));
    chunk.rows = first;
    return second;
}

struct SourceWorker {
    std::shared_ptr<SourceJob> job;
    std::size_t width;
    std::shared_ptr<std::atomic<bool>> started;

    Result<BulkOutcome> operator()(PooledConnection& connection) {
        started->store(true);
        const StatementBuilder& builder = *job->run.builder;
        ChunkStatements statements(connection);
        BulkOutcome outcome;
        // Halves of a chunk rejected as too long, written before anything new.
        std::deque<SourceChunk> halves;
        while (!job->stop.load(std::memory_order_relaxed)) {
            std::optional<SourceChunk> next;
            if (!halves.empty()) {
                next.emplace(std::move(halves.front()));
                halves.pop_front();
            } else {
                next = job->queue->pop();
            }
            if (!next) break;
            SourceChunk& chunk = *next;
            std::optional<EngineError> failed = std::move(chunk.error);
            if (!failed) {
                const std::string text = builder.text(chunk.rows);
                const uint64_t length = utf16_units(text);
                Result<std::optional<int64_t>> done =
                    execute_with_lock_retry(statements, text, chunk.values, job->run.sleep);
                if (done) {
                    add_row_count(outcome.rows_affected, statement_row_count(*done, builder, chunk.rows));
                    ++outcome.batches;
                    record_ok(*job->budget, length);
                    continue;
                }
                if (chunk.rows >= 2 && is_statement_too_long(done.error())) {
                    record_too_long(*job->budget, length);
                    SourceChunk second = split_off_half(chunk, width);
                    halves.push_front(std::move(second));
                    halves.push_front(std::move(chunk));
                    continue;
                }
                failed = std::move(done).error();
            }
            if (job->run.fail_fast) {
                job->stop.store(true, std::memory_order_relaxed);
                job->queue->stop();
                return std::move(*failed);
            }
            outcome.failures.push_back(TaskFailure::from_error(chunk.start, *failed));
        }
        return outcome;
    }
};

struct WorkerEnd {
    Result<BulkOutcome> result;
    bool checked_out = true;
};

asio::awaitable<WorkerEnd> source_worker(CoreHandle core, std::shared_ptr<SourceJob> job, std::size_t width) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto run = run_pooled_job(std::move(core), SourceWorker{std::move(job), width, started});
    Result<BulkOutcome> result = co_await std::move(run);
    co_return WorkerEnd{std::move(result), started->load()};
}

}  // namespace

asio::awaitable<Result<BulkOutcome>> run_bulk_from_source(SourceRun run, std::unique_ptr<RowSource> source,
                                                          CoreHandle core) {
    const uint64_t pool = std::max<uint64_t>(core->pool_size, 1);
    if (run.held_connections >= pool) {
        co_return EngineError::parameter(
            "el origen tiene tomada la unica conexion del pool: escribir de el necesita pool_size de al "
            "menos " +
            std::to_string(run.held_connections + 1));
    }
    const uint64_t most_workers =
        std::min(pool - run.held_connections, std::max<uint64_t>(run.max_workers, 1));
    const uint64_t one_row = utf16_units(run.builder->text(1));
    const uint64_t two_rows = utf16_units(run.builder->text(2));
    // The rows there are are not known: the batch size bounds the chunk.
    const uint64_t per_statement =
        chunk_rows_for_budget(one_row, two_rows, run.batch_size, std::max<uint64_t>(run.batch_size, 1),
                              budget_limit(*core->budget));
    const std::size_t width = source->width();
    auto job = std::make_shared<SourceJob>();
    job->budget = core->budget;
    job->queue = std::make_shared<ChunkQueue>(static_cast<std::size_t>(most_workers) * 2);
    job->run = std::move(run);

    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("run_bulk_from_source: awaited outside any runtime");
    auto [ready_tx, ready_rx] = make_oneshot<std::size_t>();
    auto maker = spawn_blocking(*rt, MakeChunks{job->queue, std::move(source), per_statement,
                                                static_cast<std::size_t>(most_workers), std::move(ready_tx)});
    auto ready = ready_rx.receive();
    std::optional<std::size_t> made = co_await std::move(ready);
    const uint64_t workers = std::min<uint64_t>(most_workers, made.value_or(0));

    std::vector<asio::awaitable<WorkerEnd>> children;
    for (uint64_t i = 0; i < workers; ++i) children.push_back(source_worker(core, job, width));
    auto all = join_all(std::move(children));
    std::vector<WorkerEnd> finished = co_await std::move(all);
    // Every worker has ended: nothing more is taken, and the maker, should it
    // wait for room, stops.
    const bool unwritten = job->queue->unwritten();
    job->queue->stop();
    auto join = std::move(maker).join();
    auto made_all = co_await std::move(join);
    if (!made_all.ok()) co_return detail::job_panic(made_all.failure().description());

    const EngineError* checkout_error = nullptr;
    for (const WorkerEnd& worker : finished) {
        if (worker.result) continue;
        if (worker.checked_out) co_return worker.result.error();
        if (checkout_error == nullptr) checkout_error = &worker.result.error();
    }
    if (checkout_error != nullptr && unwritten) co_return *checkout_error;
    if (std::optional<EngineError> failed = job->queue->source_error()) co_return std::move(*failed);
    BulkOutcome outcome;
    for (WorkerEnd& worker : finished) {
        if (!worker.result) continue;
        add_row_count(outcome.rows_affected, worker.result->rows_affected);
        outcome.batches += worker.result->batches;
        for (TaskFailure& failure : worker.result->failures) outcome.failures.push_back(std::move(failure));
    }
    co_return outcome;
}

}  // namespace kestrune
