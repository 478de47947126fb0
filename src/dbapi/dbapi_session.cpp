/*
 * The session methods defined here each take the session mutex, check that the connection is still
 * held, and run their driver work through under_limit. under_limit arms a deadline on the shared
 * runtime timer, and that deadline cancels the watched statements when it fires. A query's rows
 * come through its BlockRows reader in read_block. When they end, move_past_rows calls
 * SQLMoreResults: it either releases the query, or marks the next result ready and keeps any
 * failure for next_result. next_result skips results that have no columns and builds a new reader
 * for the first result that has them. close releases every remembered query before it drops the
 * connection.
 */
#include "dbapi/dbapi_session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/ascii.h"
#include "bulk/chunk_executor.h"
#include "core/call_watch.h"
#include "core/diagnostics.h"
#include "core/odbc_api.h"
#include "runtime/deadline_queue.h"
#include "runtime/process_exit.h"
#include "runtime/process_runtime.h"

namespace kestrune {

namespace {

// The error that ensure_open gives once close() has reset the connection, so every public call
// after close fails the same way.
EngineError closed_error() { return EngineError::interface("la conexion DB-API esta cerrada"); }

// Runs `work` on this thread under `limit`: every statement it allocates, and
// `statement` when given, is cancelled once the limit expires, and a failure
// after that is the limit's CallTimeout. The deadline runs on the shared
// runtime's timer, not on this thread, which waits inside the driver.
template <class Work>
auto under_limit(const CallLimit& limit, SQLHSTMT statement, Work work) -> decltype(work()) {
    // With no active limit, or a limit that has no seconds, work runs directly: no job, no
    // enrolment and no deadline.
    if (!limit.active() || !limit.seconds) return work();
    CallWatch::Job job(limit.watch, nullptr);
    if (statement != SQL_NULL_HSTMT) {
        // A failed enrolment returns before any deadline is added, so there is nothing to remove
        // on this path.
        if (Status enrolled = CallWatch::enroll(statement); !enrolled) return std::move(enrolled).error();
    }
    DeadlineQueue& deadlines = DeadlineQueue::of(bridge_runtime().context());
    // Negative seconds are clamped to zero, so the deadline is now and fires at once. For example,
    // 2.5 becomes 2.5 s in the queue clock's units.
    const auto after = std::chrono::duration_cast<DeadlineQueue::Clock::duration>(
        std::chrono::duration<double>(std::max(*limit.seconds, 0.0)));
    const DeadlineQueue::Ticket ticket = deadlines.add(
        DeadlineQueue::Clock::now() + after,
        [watch = limit.watch, reason = call_timeout_error(limit).text()] { watch->fire(reason); });
    auto outcome = work();
    deadlines.remove(ticket);
    if (statement != SQL_NULL_HSTMT) CallWatch::withdraw(statement);
    job.end();
    limit.watch->close();
    // Only a failed outcome is replaced. Work that still succeeded after the watch fired keeps its
    // result, but a failure after firing is reported as the limit's CallTimeout instead of the
    // driver's error.
    if (!outcome && limit.watch->fired()) return call_timeout_error(limit);
    return outcome;
}

// The statement reads one row a fetch into nothing bound again: a block
// reader bound its arrays and row counters, which the statement keeps from
// one result to the next.
Status unbind_rowsets(SQLHSTMT statement) {
    const auto set = [statement](SQLINTEGER attribute, SQLPOINTER value) {
        return odbc_succeeded(KESTRUNE_ODBC(SQLSetStmtAttrW, statement, attribute, value, 0));
    };
    // The || chain stops at the first failed call and returns that statement's ODBC diagnostics.
    // Bindings are dropped first, then the row array size goes back to 1 and the counter pointers
    // are cleared.
    if (!odbc_succeeded(KESTRUNE_ODBC(SQLFreeStmt, statement, static_cast<SQLUSMALLINT>(SQL_UNBIND))) ||
        !set(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1})) ||
        !set(SQL_ATTR_ROWS_FETCHED_PTR, nullptr) || !set(SQL_ATTR_ROW_STATUS_PTR, nullptr)) {
        return odbc_error(SQL_HANDLE_STMT, statement);
    }
    return {};
}

// The rows of a procedure's result set, copied into one table.
void append_rows(CellTable& table, const std::vector<CellRow>& rows) {
    for (const CellRow& row : rows) {
        for (const CellValue& cell : row) {
            // Each cell's bytes go into the table's shared value buffer, and end_value closes the
            // value with its kind. end_row follows the last cell of each row.
            const CellRef ref = cell_ref(cell);
            table.value_buffer().append(ref.data);
            table.end_value(ref.kind);
        }
        table.end_row();
    }
}

Result<DbapiResultSet> read_result_set(CallCursor& cursor, uint64_t block_rows) {
    DbapiResultSet set{cursor.columns(), CellTable(cursor.columns().size())};
    // Blocks of block_rows are fetched until an empty block comes back, which returns everything
    // gathered so far. An error part-way through returns only the error, and the rows already read
    // are dropped.
    for (;;) {
        Result<std::vector<CellRow>> rows = fetch_call_rows(cursor, block_rows);
        if (!rows) return std::move(rows).error();
        if (rows->empty()) return set;
        append_rows(set.rows, *rows);
    }
}

}  // namespace

void DbapiQuery::release() noexcept {
    if (!open()) return;
    // open_ is cleared first so that holders reading open() without the mutex see false. A second
    // release returns at the check above.
    open_.store(false, std::memory_order_release);
    rows_.reset();  // it pauses any fetch ahead as it goes
    // The statement before the parameter memory bound to it.
    executed_.statement = StatementHandle();
    executed_.buffers.clear();
}

bool is_multirow_insert(std::string_view sql) {
    // Blanks are space, tab, CR and LF. For example, "  insert into t values (?)" passes the
    // case-insensitive check, and an all-blank string returns false. substr clamps short input, so
    // "INS" is compared as "INS" and fails.
    const std::size_t start = sql.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || !ascii_iequal(sql.substr(start, 6), "INSERT")) return false;
    return static_cast<bool>(split_insert_values(sql));
}

Result<std::shared_ptr<DbapiSession>> DbapiSession::open(std::string_view connection_string,
                                                         uint32_t login_timeout,
                                                         std::optional<uint64_t> statement_cap) {
    Result<PooledConnection> connection = open_connection(connection_string, login_timeout);
    if (!connection) {
        // A refused login reads as the pool's: a connection error around the driver's.
        const EngineError& cause = connection.error();
        // Only Query-kind errors are wrapped as connection errors; every other kind is returned
        // unchanged.
        if (cause.kind() != EngineError::Kind::Query) return cause;
        return EngineError::connect(format_engine_error(cause), cause);
    }
    return std::make_shared<DbapiSession>(std::move(connection).value(), statement_cap);
}

Status DbapiSession::ensure_open() const {
    if (!connection_) return closed_error();
    return {};
}

void DbapiSession::remember(const std::shared_ptr<DbapiQuery>& query) {
    // Expired entries are pruned on each call, so the list keeps only queries that were still
    // alive at the last remember.
    std::erase_if(open_queries_, [](const std::weak_ptr<DbapiQuery>& q) { return q.expired(); });
    open_queries_.push_back(query);
}

Result<DbapiExecuted> DbapiSession::execute(std::string_view sql, std::span<const ParamValue> params,
                                            uint64_t first_rows, const CallLimit& limit) {
    std::lock_guard lock(mutex_);
    if (Status ok = ensure_open(); !ok) return std::move(ok).error();
    const SQLHDBC connection = connection_->handle();
    return under_limit(limit, SQL_NULL_HSTMT, [&]() -> Result<DbapiExecuted> {
        // One count for the statement's several driver calls (a one-value
        // query makes nine), which then cost two plain reads each.
        const DriverCall driver_calls;
        Result<ExecutedStatement> ran = run_statement(connection, sql, params);
        if (!ran) return std::move(ran).error();
        DbapiExecuted executed;
        // The statement produced no result at all, so the count is 0 and no columns are described.
        if (ran->no_data) {
            executed.rowcount = 0;
            return executed;
        }
        const SQLHSTMT statement = ran->statement.get();
        Result<std::vector<ColumnDesc>> columns = describe_columns(statement);
        if (!columns) return std::move(columns).error();
        executed.columns = std::move(columns).value();
        if (executed.columns.empty()) {
            // Without columns, only the affected count is reported, or -1 when it cannot be read,
            // and no query is kept.
            executed.rowcount = read_row_count(statement).value_or(-1);
            return executed;
        }
        auto query =
            std::make_shared<DbapiQuery>(connection, std::move(ran).value(), executed.columns, reader_);
        executed.rows = CellTable(executed.columns.size());
        Result<bool> ended = read_block(*query, executed.rows, first_rows);
        if (!ended) return std::move(ended).error();
        // When the end is reached within first_rows, read_block has already moved on, and the
        // query may be released. In that case it is not remembered.
        executed.more_rows = !*ended;
        if (query->open()) remember(query);
        executed.query = std::move(query);
        return executed;
    });
}

Result<bool> DbapiSession::read(DbapiQuery& query, CellTable& into, uint64_t max_rows,
                                const CallLimit& limit) {
    std::lock_guard lock(mutex_);
    if (Status ok = ensure_open(); !ok) return std::move(ok).error();
    // A released query, or one that has already moved to its next result, reports its end without
    // touching the driver. The next result's rows come only after next_result.
    if (!query.open() || query.next_ready_) return true;
    return under_limit(limit, query.executed_.statement.get(),
                       [&] { return read_block(query, into, max_rows); });
}

Result<std::vector<ColumnDesc>> DbapiSession::next_result(DbapiQuery& query, const CallLimit& limit) {
    std::lock_guard lock(mutex_);
    if (Status ok = ensure_open(); !ok) return std::move(ok).error();
    if (!query.open()) return std::vector<ColumnDesc>();
    const SQLHSTMT statement = query.executed_.statement.get();
    Result<std::vector<ColumnDesc>> next =
        under_limit(limit, statement, [&]() -> Result<std::vector<ColumnDesc>> {
            // Rows not yet read to the end are dropped by moving on now.
            if (!query.next_ready_) move_past_rows(query);
            for (;;) {
                if (query.next_failure_) return *query.next_failure_;
                if (!query.open()) return std::vector<ColumnDesc>();
                Result<std::vector<ColumnDesc>> columns = describe_columns(statement);
                if (!columns) return std::move(columns).error();
                // A result without columns (a count) is passed over.
                if (!columns->empty()) {
                    query.next_ready_ = false;
                    // A new reader replaces the one that move_past_rows reset. Clearing
                    // next_ready_ lets read() fetch this result's rows.
                    query.rows_.emplace(query.connection_, statement, *columns, &reader_);
                    return columns;
                }
                move_past_rows(query);
            }
        });
    // A failure, or the absence of any further result with columns, frees the statement here,
    // after the limit's watch has been closed.
    if (!next || next->empty()) query.release();
    return next;
}

Result<bool> DbapiSession::read_block(DbapiQuery& query, CellTable& into, uint64_t max_rows) {
    Result<bool> read = query.rows_->read_into(into, max_rows);
    // No fetch runs ahead once the mutex is let go: another cursor's
    // statement may use the connection next.
    query.rows_->pause();
    // Only a successful read that reached the end moves on; a failed read leaves the statement
    // where it is.
    if (read && *read) move_past_rows(query);
    return read;
}

void DbapiSession::move_past_rows(DbapiQuery& query) noexcept {
    query.rows_->pause();
    const SQLHSTMT statement = query.executed_.statement.get();
    const SQLRETURN rc = KESTRUNE_ODBC(SQLMoreResults, statement);
    // SQL_NO_DATA means the statement has no more results, so the query is released right away.
    if (rc == SQL_NO_DATA) {
        query.release();
        return;
    }
    query.next_ready_ = true;
    // Kept for nextset(), which is where the next result's failure belongs.
    if (!odbc_succeeded(rc)) {
        query.next_failure_ = odbc_error(SQL_HANDLE_STMT, statement);
        return;
    }
    // The previous reader's bindings are removed before the next reader binds its own arrays.
    if (Status unbound = unbind_rowsets(statement); !unbound)
        query.next_failure_ = std::move(unbound).error();
    // The arrays the last result's reader bound go only once nothing points at them.
    query.rows_.reset();
}

void DbapiSession::release(DbapiQuery& query) noexcept {
    std::lock_guard lock(mutex_);
    query.release();
}

Result<int64_t> DbapiSession::execute_many(std::string_view sql, BulkRows rows, uint64_t batch_size,
                                           const CallLimit& limit) {
    std::lock_guard lock(mutex_);
    if (Status ok = ensure_open(); !ok) return std::move(ok).error();
    // An empty batch returns 0 without running any driver call.
    if (rows.empty()) return int64_t{0};
    return under_limit(limit, SQL_NULL_HSTMT, [&]() -> Result<int64_t> {
        if (is_multirow_insert(sql)) {
            Result<BulkReport> report =
                executebatch_core(*connection_, budget_, sql, std::move(rows), batch_size);
            if (!report) return std::move(report).error();
            return report->rows_affected;
        }
        int64_t total = 0;
        for (const std::vector<ParamValue>& row : rows) {
            // Each row runs as its own statement, and rows already run stay applied when a later
            // row fails. add_row_count folds each count into total.
            Result<int64_t> count = execute_statement(connection_->handle(), sql, row);
            if (!count) return std::move(count).error();
            add_row_count(total, *count);
        }
        return total;
    });
}

Result<std::vector<ProcParam>> DbapiSession::procedure_params(std::string_view schema, std::string_view proc,
                                                              const CallLimit& limit) {
    std::lock_guard lock(mutex_);
    if (Status ok = ensure_open(); !ok) return std::move(ok).error();
    // The names are checked before any driver call, so bad names fail without touching the
    // connection.
    if (Status names = check_call_names(schema, proc); !names) return std::move(names).error();
    return under_limit(limit, SQL_NULL_HSTMT,
                       [&] { return lookup_proc_params(connection_->handle(), schema, proc); });
}

Result<DbapiCallOutcome> DbapiSession::call(std::string_view schema, std::string_view proc,
                                            std::span<const ProcParam> params,
                                            std::span<const OptionalParam> values, uint64_t block_rows,
                                            const CallLimit& limit) {
    std::lock_guard lock(mutex_);
    if (Status ok = ensure_open(); !ok) return std::move(ok).error();
    return under_limit(limit, SQL_NULL_HSTMT, [&]() -> Result<DbapiCallOutcome> {
        Result<CallCursor> executed = execute_call(connection_->handle(), schema, proc, params, values);
        if (!executed) return std::move(executed).error();
        CallCursor cursor = std::move(executed).value();
        DbapiCallOutcome outcome;
        // Each result set is read whole before the next is requested. The loop stops when the
        // cursor is finished or no further set follows.
        while (!cursor.finished()) {
            Result<DbapiResultSet> set = read_result_set(cursor, block_rows);
            if (!set) return std::move(set).error();
            outcome.sets.push_back(std::move(set).value());
            Result<bool> more = next_result_set(cursor);
            if (!more) return std::move(more).error();
            if (!*more) break;
        }
        outcome.out_values = cursor.take_out_values();
        drop_call_cursor(std::move(cursor));
        return outcome;
    });
}

void DbapiSession::close() noexcept {
    std::lock_guard lock(mutex_);
    // Queries still alive are released under the mutex before the connection goes, so no statement
    // outlives its connection handle.
    for (const std::weak_ptr<DbapiQuery>& weak : open_queries_) {
        if (std::shared_ptr<DbapiQuery> query = weak.lock()) query->release();
    }
    open_queries_.clear();
    connection_.reset();
}

bool DbapiSession::closed() {
    std::lock_guard lock(mutex_);
    return !connection_;
}

}  // namespace kestrune
