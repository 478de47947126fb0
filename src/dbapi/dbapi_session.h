// The connection behind one DB-API connection: one ODBC connection held from
// connect() to close(), so that the session state a statement sets (the
// current schema, temporary tables, special registers) holds for the next
// one, whichever cursor runs it.
//
// Several cursors may each have a result open on it at once, as ODBC allows
// several statements on one connection; every driver call on the connection
// or on one of its statements runs under the session's mutex, so two threads
// that share a connection take turns instead of meeting inside the driver.
// The callers release the interpreter lock before they call in: the mutex is
// never waited for with it held.
//
// Each call may carry a time limit (CallLimit): the statements it runs are
// watched (core/call_watch.h) and cancelled with SQLCancel when it expires,
// and the call then fails with the limit's CallTimeout error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bulk/multirow_insert.h"
#include "core/block_rows.h"
#include "core/call_cursor.h"
#include "core/cell_table.h"
#include "core/column.h"
#include "core/connection.h"
#include "core/param_value.h"
#include "core/proc_catalog.h"
#include "core/row_reader.h"
#include "core/statement.h"
#include "engine/call_limit.h"
#include "engine/engine_core.h"
#include "errors/result.h"

namespace kestrune {

// A query's statement, open while its rows are read and, once they end,
// while the statement has another result for nextset(). Only the session
// changes it, under its mutex.
class DbapiQuery {
public:
    // The rows are read with the session's value reader (`reader`): the
    // session reads one statement at a time, under its mutex.
    DbapiQuery(SQLHDBC connection, ExecutedStatement executed, std::vector<ColumnDesc> columns,
               RowReader& reader)
        : connection_(connection), executed_(std::move(executed)) {
        rows_.emplace(connection, executed_.statement.get(), std::move(columns), &reader);
    }

    // Read without the mutex by a holder deciding whether a release is worth
    // taking it for.
    bool open() const noexcept { return open_.load(std::memory_order_acquire); }

private:
    friend class DbapiSession;
    // The reader stops and goes before the statement it reads.
    void release() noexcept;

    SQLHDBC connection_;
    ExecutedStatement executed_;
    std::optional<BlockRows> rows_;  // the current result's reader; none once released
    std::atomic<bool> open_{true};
    // Once the rows ended, the statement was moved on to its next result
    // (SQLMoreResults): that result is current, or moving failed with this.
    bool next_ready_ = false;
    std::optional<EngineError> next_failure_;
};

// What one execute leaves: the result's columns (none for a statement that
// gives no rows), the affected-row count (-1 for a query or when the driver
// does not know it), the first block of rows, whether more follow, and the
// query they come from.
struct DbapiExecuted {
    std::vector<ColumnDesc> columns;
    int64_t rowcount = -1;
    CellTable rows;
    bool more_rows = false;
    std::shared_ptr<DbapiQuery> query;  // null for a statement without columns
};

// One result set of a procedure call, read whole.
struct DbapiResultSet {
    std::vector<ColumnDesc> columns;
    CellTable rows;
};

// What a procedure call gives: its result sets in order, and the OUT and
// INOUT values by catalog position.
struct DbapiCallOutcome {
    std::vector<DbapiResultSet> sets;
    std::vector<OutValue> out_values;
};

class DbapiSession {
public:
    // Opens the connection on the calling thread. `statement_cap` is the
    // longest multi-row statement executemany may write (absent: no cap).
    static Result<std::shared_ptr<DbapiSession>> open(std::string_view connection_string,
                                                      uint32_t login_timeout,
                                                      std::optional<uint64_t> statement_cap);

    DbapiSession(PooledConnection connection, std::optional<uint64_t> statement_cap) noexcept
        : connection_(std::move(connection)), budget_(StatementBudget{statement_cap, {}, {}}) {}
    DbapiSession(const DbapiSession&) = delete;
    DbapiSession& operator=(const DbapiSession&) = delete;
    ~DbapiSession() { close(); }

    // Runs `sql` with `params` and reads up to `first_rows` rows of its
    // result in the same turn on the connection (a small result then costs
    // no second one); a result with more stays open for read().
    Result<DbapiExecuted> execute(std::string_view sql, std::span<const ParamValue> params,
                                  uint64_t first_rows, const CallLimit& limit);

    // Up to `max_rows` more rows of `query` appended to `into`; true once the
    // result's end was reached. The statement is then moved on to its next
    // result, or freed when there is none.
    Result<bool> read(DbapiQuery& query, CellTable& into, uint64_t max_rows, const CallLimit& limit);

    // Makes the statement's next result with columns current (the rows left
    // of this one dropped) and gives its columns; none when no such result
    // follows, after which the statement is freed.
    Result<std::vector<ColumnDesc>> next_result(DbapiQuery& query, const CallLimit& limit);

    // Frees the query's statement now; nothing when it is freed already.
    void release(DbapiQuery& query) noexcept;

    // Runs `sql` once per row. A one-row INSERT ... VALUES (?, ...) goes as
    // multi-row statements (executebatch_core, `batch_size` rows each, the
    // session's statement budget, halving), anything else row by row. The
    // affected-row total: -1 once some statement gave no count.
    Result<int64_t> execute_many(std::string_view sql, BulkRows rows, uint64_t batch_size,
                                 const CallLimit& limit);

    // The procedure's parameters as the catalog lists them.
    Result<std::vector<ProcParam>> procedure_params(std::string_view schema, std::string_view proc,
                                                    const CallLimit& limit);

    // CALLs the procedure and reads every result set to its end, then the
    // OUT and INOUT values, which the driver gives only after the last set.
    Result<DbapiCallOutcome> call(std::string_view schema, std::string_view proc,
                                  std::span<const ProcParam> params, std::span<const OptionalParam> values,
                                  uint64_t block_rows, const CallLimit& limit);

    // Frees every open statement, then disconnects. Later calls fail with
    // InterfaceError; a second close does nothing.
    void close() noexcept;
    bool closed();

private:
    Status ensure_open() const;
    // Up to `max_rows` rows into `into` (true at the end), the mutex held. At
    // the end the statement moves on at once: most have no other result, and
    // are freed in the same turn.
    static Result<bool> read_block(DbapiQuery& query, CellTable& into, uint64_t max_rows);
    static void move_past_rows(DbapiQuery& query) noexcept;
    // Keeps `query` so that close() frees it before the disconnect.
    void remember(const std::shared_ptr<DbapiQuery>& query);

    std::mutex mutex_;
    std::optional<PooledConnection> connection_;
    SharedBudget budget_;
    std::vector<std::weak_ptr<DbapiQuery>> open_queries_;
    // Reads the values of every query's rows read value by value; its buffer
    // is made and cleared once, not once per statement.
    RowReader reader_;
};

// A statement that starts with INSERT (after blanks) and splits at its last
// VALUES into a prefix and one "(...)" group: executemany writes it as
// multi-row statements.
bool is_multirow_insert(std::string_view sql);

}  // namespace kestrune
