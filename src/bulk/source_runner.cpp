#include "bulk/source_runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "bulk/statement_budget.h"
#include "engine/operations.h"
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
    std::shared_ptr<ProgressCount> progress;  // counts the rows written, when the caller asks
    std::atomic<bool> stop{false};
    // Workers whose job runs: each holds a connection and writes until the
    // queue gives it nothing more.
    std::atomic<uint64_t> writing{0};
};

// Stops the run when the body leaves it early (a body cancelled at one of
// its waits takes no chunk any more), unless the run keeps its input to be
// written and a worker is writing it. Otherwise the maker, waiting for room,
// would hold the source (a cursor's statement and connection, a caller's
// reader) for ever. Stopped, the maker drops the source after its current
// read, and each worker ends after its current statement. At the run's own
// end everything has stopped already.
class StopRunOnLeave {
public:
    explicit StopRunOnLeave(std::shared_ptr<SourceJob> job) noexcept : job_(std::move(job)) {}
    ~StopRunOnLeave() {
        if (!job_->run.stop_on_leave && job_->writing.load() > 0) return;
        job_->stop.store(true, std::memory_order_relaxed);
        job_->queue->stop();
    }
    StopRunOnLeave(const StopRunOnLeave&) = delete;
    StopRunOnLeave& operator=(const StopRunOnLeave&) = delete;

private:
    std::shared_ptr<SourceJob> job_;
};

// Counts a worker as writing while it lives.
class Writing {
public:
    explicit Writing(std::atomic<uint64_t>& count) noexcept : count_(count) { count_.fetch_add(1); }
    ~Writing() { count_.fetch_sub(1); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

private:
    std::atomic<uint64_t>& count_;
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

    Result<BulkOutcome> operator()(PooledConnection& connection) {
        const Writing writing(job->writing);
        ChunkWriter writer(connection, *job->budget, *job->run.builder, job->run.sleep, job->progress.get());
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
                Result<bool> sent = writer.send(chunk.rows, chunk.values);
                if (sent) {
                    if (!*sent) {
                        SourceChunk second = split_off_half(chunk, width);
                        halves.push_front(std::move(second));
                        halves.push_front(std::move(chunk));
                    }
                    continue;
                }
                failed = std::move(sent).error();
            }
            if (job->run.fail_fast) {
                job->stop.store(true, std::memory_order_relaxed);
                job->queue->stop();
                return std::move(*failed);
            }
            outcome.failures.push_back(TaskFailure::from_error(chunk.start, *failed));
        }
        outcome.rows_affected = writer.written().rows_affected;
        outcome.batches = writer.written().batches;
        return outcome;
    }
};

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
    // The rows there are are not known: the batch size bounds the chunk.
    const uint64_t per_statement = rows_per_statement(*run.builder, run.batch_size,
                                                      std::max<uint64_t>(run.batch_size, 1), *core->budget);
    const std::size_t width = source->width();
    auto job = std::make_shared<SourceJob>();
    job->budget = core->budget;
    job->progress = core->progress;
    job->queue = std::make_shared<ChunkQueue>(static_cast<std::size_t>(most_workers) * 2);
    job->run = std::move(run);
    const StopRunOnLeave stop_on_leave(job);

    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("run_bulk_from_source: awaited outside any runtime");
    auto [ready_tx, ready_rx] = make_oneshot<std::size_t>();
    auto maker = spawn_blocking(*rt, MakeChunks{job->queue, std::move(source), per_statement,
                                                static_cast<std::size_t>(most_workers), std::move(ready_tx)});
    auto ready = ready_rx.receive();
    std::optional<std::size_t> made = co_await std::move(ready);
    const uint64_t workers = std::min<uint64_t>(most_workers, made.value_or(0));

    auto all = run_pooled_workers(core, workers, SourceWorker{job, width});
    std::vector<WorkerEnd<BulkOutcome>> finished = co_await std::move(all);
    // Every worker has ended: nothing more is taken, and the maker, should it
    // wait for room, stops.
    const bool unwritten = job->queue->unwritten();
    job->queue->stop();
    auto join = std::move(maker).join();
    auto made_all = co_await std::move(join);
    if (!made_all.ok()) co_return detail::job_panic(made_all.failure().description());

    if (const EngineError* error = workers_error(finished, unwritten)) co_return *error;
    if (std::optional<EngineError> failed = job->queue->source_error()) co_return std::move(*failed);
    co_return sum_outcomes(std::move(finished));
}

}  // namespace kestrune
