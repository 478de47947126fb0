/*
 * Provides the single-connection steps under every bulk writer. ChunkWriter::send builds a chunk's
 * text and runs it through execute_with_lock_retry on a ChunkStatements that keeps the last text
 * prepared. It reports success, false for a too-long chunk, or the error. write_chunks drives send
 * from a RangeQueue and splits a range on false; chunk sizes come from rows_per_statement,
 * measured in UTF-16 units against the shared budget.
 */
#include "bulk/chunk_executor.h"

#include <thread>

#include "bulk/statement_budget.h"

namespace kestrune {

void sleep_on_this_thread(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

void add_row_count(int64_t& total, int64_t count) noexcept {
    // For example, a total of 10 plus -1 gives -1, and a later count of 5 leaves it at -1.
    if (total == -1 || count == -1) {
        total = -1;
    } else {
        total += count;
    }
}

int64_t statement_row_count(const std::optional<int64_t>& count, const StatementBuilder& builder,
                            uint64_t rows) noexcept {
    // The optional is empty when the driver gave no count.
    return count ? *count : builder.rows_written(rows);
}

std::vector<ParamValue> chunk_parameters(const BulkRows& rows, ChunkRange range) {
    std::vector<ParamValue> params;
    std::size_t total = 0;
    // A first pass sums the rows' widths so the vector is allocated once. For example, range
    // {start 4, count 3} takes rows 4, 5 and 6.
    for (uint64_t i = range.start; i < range.start + range.count; ++i) total += rows[i].size();
    params.reserve(total);
    for (uint64_t i = range.start; i < range.start + range.count; ++i) {
        params.insert(params.end(), rows[i].begin(), rows[i].end());
    }
    return params;
}

Result<std::optional<int64_t>> ChunkStatements::execute(std::string_view text,
                                                        std::span<const ParamValue> params) {
    // The statement is prepared again only when the text changes, as for a shorter last chunk or a
    // halved one. Going back to the full size prepares again.
    if (!current_ || current_->text() != text) {
        current_.reset();  // one statement handle at a time
        Result<PreparedStatement> prepared = PreparedStatement::prepare(connection_, text);
        if (!prepared) return std::move(prepared).error();
        current_.emplace(std::move(prepared).value());
    }
    return current_->execute(params);
}

Result<std::optional<int64_t>> execute_with_lock_retry(ChunkStatements& statements, std::string_view text,
                                                       std::span<const ParamValue> params, RetrySleep sleep) {
    constexpr std::chrono::milliseconds kWaits[] = {
        std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(300)};
    Result<std::optional<int64_t>> result = statements.execute(text, params);
    for (std::chrono::milliseconds wait : kWaits) {
        // The check comes before each sleep, so a success or a non-lock failure returns without
        // waiting.
        if (result || !is_lock_conflict(result.error())) break;
        sleep(wait);
        result = statements.execute(text, params);
    }
    return result;
}

Result<std::optional<int64_t>> execute_with_lock_retry(const PooledConnection& connection,
                                                       std::string_view text,
                                                       std::span<const ParamValue> params, RetrySleep sleep) {
    // A fresh ChunkStatements per call means the text is prepared on every call.
    ChunkStatements statements(connection);
    return execute_with_lock_retry(statements, text, params, sleep);
}

uint64_t rows_per_statement(const StatementBuilder& builder, uint64_t batch_size, uint64_t row_count,
                            SharedBudget& budget) {
    // Measured once per call. Later changes to the budget do not resize chunks already queued;
    // only halving does.
    const uint64_t one_row = utf16_units(builder.text(1));
    const uint64_t two_rows = utf16_units(builder.text(2));
    return chunk_rows_for_budget(one_row, two_rows, batch_size, row_count, budget_limit(budget));
}

Result<bool> ChunkWriter::send(uint64_t rows, std::span<const ParamValue> params) {
    const std::string text = builder_.text(rows);
    // Measured before executing, because the length is recorded in the budget on success and on a
    // too-long failure alike.
    const uint64_t length = utf16_units(text);
    Result<std::optional<int64_t>> done = execute_with_lock_retry(statements_, text, params, sleep_);
    if (done) {
        add_row_count(written_.rows_affected, statement_row_count(*done, builder_, rows));
        ++written_.batches;
        count_progress(progress_, rows);
        record_ok(budget_, length);
        return true;
    }
    // A one-row chunk cannot be halved, so its too-long failure is returned as the error.
    if (rows >= 2 && is_statement_too_long(done.error())) {
        record_too_long(budget_, length);
        return false;
    }
    return std::move(done).error();
}

Result<BulkReport> write_chunks(const PooledConnection& connection, SharedBudget& budget,
                                const StatementBuilder& builder, const BulkRows& rows, uint64_t batch_size,
                                RetrySleep sleep, ProgressCount* progress) {
    // The chunk size is fixed for the whole call; after that, only halving shortens chunks.
    RangeQueue queue(rows.size(), rows_per_statement(builder, batch_size, rows.size(), budget));
    ChunkWriter writer(connection, budget, builder, sleep, progress);
    while (std::optional<ChunkRange> range = queue.pop()) {
        Result<bool> sent = writer.send(range->count, chunk_parameters(rows, *range));
        // The counts so far are lost with the returned error.
        if (!sent) return std::move(sent).error();
        if (!*sent) queue.split(range->start, range->count);
    }
    return writer.written();
}

Result<BulkReport> executebatch_core(const PooledConnection& connection, SharedBudget& budget,
                                     std::string_view sql, BulkRows rows, uint64_t batch_size,
                                     RetrySleep sleep, ProgressCount* progress) {
    // The statement is checked against the rows before any chunk is sent.
    Result<SharedBuilder> builder = prepare_insert(sql, rows);
    if (!builder) return std::move(builder).error();
    return write_chunks(connection, budget, **builder, rows, batch_size, sleep, progress);
}

}  // namespace kestrune
