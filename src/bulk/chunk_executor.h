// One multi-row statement at a time on one connection: the lock-conflict
// retries of a single statement, the rows per statement and the chunk writer
// that every bulk path (serial, parallel workers, Arrow sources) sends its
// chunks through, and executebatch_core, which sends a whole row list as
// chunks, halving any chunk the server rejects as too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/progress_count.h"
#include "bulk/multirow_insert.h"
#include "bulk/range_queue.h"
#include "bulk/reports.h"
#include "core/connection.h"
#include "core/param_value.h"
#include "core/prepared_statement.h"
#include "engine/engine_core.h"
#include "errors/result.h"

namespace kestrune {

// How a lock-conflict retry waits; the product blocks the worker thread.
using RetrySleep = void (*)(std::chrono::milliseconds);
void sleep_on_this_thread(std::chrono::milliseconds wait);

// Adds one statement's affected-row count to a total. A count of -1 (the
// driver does not know) makes the total -1 for good: a sum that mixed it in
// would look like a real count.
void add_row_count(int64_t& total, int64_t count) noexcept;

// The count of a statement of `rows` rows that succeeded: the driver's, or,
// when SQLRowCount failed, what the builder knows it wrote (-1 where only the
// driver could say). The rows are written either way, and counted so.
int64_t statement_row_count(const std::optional<int64_t>& count, const StatementBuilder& builder,
                            uint64_t rows) noexcept;

// The values of rows [start, start + count), row after row.
std::vector<ParamValue> chunk_parameters(const BulkRows& rows, ChunkRange range);

// The statements one connection sends during a bulk run. Nearly all of them
// are the full-size chunk's text, so the last text stays prepared and the
// server parses and plans it once for the whole run instead of once per chunk.
class ChunkStatements {
public:
    explicit ChunkStatements(const PooledConnection& connection) noexcept
        : connection_(connection.handle()) {}

    // Prepares `text` unless it is the one prepared last, then executes it
    // with `params`; returns the affected-row count as PreparedStatement::execute.
    Result<std::optional<int64_t>> execute(std::string_view text, std::span<const ParamValue> params);

private:
    SQLHDBC connection_;
    std::optional<PreparedStatement> current_;
};

// Runs the statement; a lock conflict (native ±904/±913) is retried after
// 100, 200 and 300 ms, at most 4 executions in all. The first success, the
// first other failure, or the fourth lock conflict is returned.
Result<std::optional<int64_t>> execute_with_lock_retry(ChunkStatements& statements, std::string_view text,
                                                       std::span<const ParamValue> params,
                                                       RetrySleep sleep = &sleep_on_this_thread);
// The same for one statement on its own.
Result<std::optional<int64_t>> execute_with_lock_retry(const PooledConnection& connection,
                                                       std::string_view text,
                                                       std::span<const ParamValue> params,
                                                       RetrySleep sleep = &sleep_on_this_thread);

// Rows per statement for `row_count` rows written with the builder's
// statements: chunk_rows_for_budget over the lengths of its one-row and
// two-row statements and the budget's limit as it stands now.
uint64_t rows_per_statement(const StatementBuilder& builder, uint64_t batch_size, uint64_t row_count,
                            SharedBudget& budget);

// The one step every bulk writer takes for each chunk: send the builder's
// statement for the chunk's rows (lock conflicts retried), then count it and
// record its length as working, or, when a chunk of 2 or more rows is
// rejected as too long, record that length so the caller halves the chunk.
class ChunkWriter {
public:
    // `progress`, when not null, counts the rows of every chunk written.
    ChunkWriter(const PooledConnection& connection, SharedBudget& budget, const StatementBuilder& builder,
                RetrySleep sleep, ProgressCount* progress = nullptr) noexcept
        : statements_(connection), budget_(budget), builder_(builder), sleep_(sleep), progress_(progress) {}

    // True when written, false when it is to be sent again as two halves;
    // any other failure is the statement's error.
    Result<bool> send(uint64_t rows, std::span<const ParamValue> params);

    // Rows affected and statements written so far.
    const BulkReport& written() const noexcept { return written_; }

private:
    ChunkStatements statements_;
    SharedBudget& budget_;
    const StatementBuilder& builder_;
    RetrySleep sleep_;
    ProgressCount* progress_;
    BulkReport written_;
};

// Writes `rows` on one connection with the builder's statements, sized once
// from the batch size and the budget: a chunk of 2 or more rows rejected as
// too long is recorded and retried as two halves; any other failure ends the
// call (earlier chunks stay written).
Result<BulkReport> write_chunks(const PooledConnection& connection, SharedBudget& budget,
                                const StatementBuilder& builder, const BulkRows& rows, uint64_t batch_size,
                                RetrySleep sleep = &sleep_on_this_thread, ProgressCount* progress = nullptr);

// Inserts `rows` with the one-row statement `sql` rewritten to multi-row
// statements sized from the batch size and the budget. A chunk of 2 or more
// rows rejected as too long is recorded in the budget and retried as two
// halves; any other failure ends the call (earlier chunks stay written).
Result<BulkReport> executebatch_core(const PooledConnection& connection, SharedBudget& budget,
                                     std::string_view sql, BulkRows rows, uint64_t batch_size,
                                     RetrySleep sleep = &sleep_on_this_thread,
                                     ProgressCount* progress = nullptr);

}  // namespace kestrune
