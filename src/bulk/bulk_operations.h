// The operation bodies of the bulk methods, shared by the asynchronous and
// the blocking engines. Python-free: rows arrive converted, results leave as
// report values, failures as the EngineError that ended them.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bulk/chunk_executor.h"
#include "bulk/multirow_insert.h"
#include "bulk/reports.h"
#include "core/row_source.h"
#include "engine/engine_core.h"
#include "errors/result.h"

namespace kestrune {

// One connection: checkout (its failure wins over a malformed statement),
// then executebatch_core in one blocking job.
asio::awaitable<Result<BulkReport>> engine_executebatch_serial(std::string sql, BulkRows rows,
                                                               CoreHandle core, uint64_t batch_size);

// Several workers, the first failure ending the run. The statement and the
// rows are checked before any connection is used.
asio::awaitable<Result<BulkReport>> engine_executebatch_parallel(std::string sql, BulkRows rows,
                                                                 CoreHandle core, uint64_t batch_size,
                                                                 uint64_t max_workers);

// Several workers; without fail_fast every failed statement becomes one
// TaskFailure indexed by the first row of its range.
asio::awaitable<Result<ParallelReport>> engine_batch_execute(std::string sql, BulkRows rows, CoreHandle core,
                                                             uint64_t batch_size, uint64_t max_workers,
                                                             bool fail_fast);

// The same three from a source of rows made while they are written (columns
// of Arrow batches): the statement and the source's width are checked before
// any connection is used; `held_connections` are the pool's connections the
// caller holds meanwhile (see SourceRun).
asio::awaitable<Result<BulkReport>> engine_executebatch_source(std::string sql,
                                                               std::unique_ptr<RowSource> source,
                                                               CoreHandle core, uint64_t batch_size,
                                                               uint64_t max_workers,
                                                               uint64_t held_connections);
asio::awaitable<Result<ParallelReport>> engine_batch_execute_source(std::string sql,
                                                                    std::unique_ptr<RowSource> source,
                                                                    CoreHandle core, uint64_t batch_size,
                                                                    uint64_t max_workers, bool fail_fast,
                                                                    uint64_t held_connections);

struct BulkTask {
    std::string sql;
    BulkRows rows;
};

// Independent serial inserts, at most max(max_workers, 1) at once, started in
// list order, each on its own connection; every task runs to its end. A
// failure's index is the task's position in the list; with fail_fast the
// first failure to finish is the call's error.
asio::awaitable<Result<ParallelReport>> engine_parallel_execute(std::vector<BulkTask> tasks, CoreHandle core,
                                                                uint64_t batch_size, uint64_t max_workers,
                                                                bool fail_fast);

}  // namespace kestrune
