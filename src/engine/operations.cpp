/*
 * Runs each engine operation as a coroutine that hands one blocking job to the awaiting runtime.
 * Connect builds the pool through run_job, while execute and the fetch bodies check out a
 * connection through run_pooled_job with HereIfFree. Every fetch variant awaits engine_fetch_all,
 * so the job always reads all rows, and the variant then cuts or reshapes the QueryResult on the
 * awaiting side. A failing statement's error carries its SQL text through named.
 */
#include "engine/operations.h"

namespace kestrune {

namespace {

// Callable for run_job that owns the pool's inputs by value, so they travel with the job to the
// blocking thread; the connection string is moved out on the call, so the job is run once.
struct BuildPoolJob {
    // Empty when max_statement_units is 0 (see engine_connect).
    std::optional<uint64_t> cap;
    SecretText connection_string;
    uint64_t pool_size;
    uint32_t login_timeout;
    std::chrono::steady_clock::duration checkout_wait;

    Result<CoreHandle> operator()() {
        return build_pool_task(cap, std::move(connection_string), pool_size, login_timeout, checkout_wait);
    }
};

// The engine's checkout_timeout as the pool's wait; a value outside the rule
// (only a C++ caller can store one) is the default wait.
std::chrono::steady_clock::duration checkout_wait_of(double seconds) {
    if (!is_checkout_wait(seconds)) return kCheckoutWait;
    // duration<double> keeps the fraction, so 2.5 becomes two and a half seconds in steady_clock
    // ticks; duration_cast drops any remainder finer than one tick.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// execute_task: the statement's inputs, owned by the job.
// A failure names the statement that failed; the text is taken only then.
template <class T>
Result<T> named(Result<T> result, std::string& sql) {
    // Only on failure is the SQL string moved into the error, which is why sql is a non-const
    // reference; on success it is left as it was.
    if (!result) return std::move(result).error().with_statement(std::move(sql));
    return result;
}

// Owns the statement text and parameters inside the pooled job until PooledJob resets the work
// after the call.
struct ExecuteWork {
    std::string sql;
    std::vector<ParamValue> params;

    Result<int64_t> operator()(PooledConnection& connection) {
        // The move of sql happens inside named, after execute_statement has returned, so the
        // statement always sees the full text.
        return named(execute_statement(connection.handle(), sql, params), sql);
    }
};

// query_rows_task: every row is fetched, whichever body asked.
struct QueryRowsWork {
    std::string sql;
    std::vector<ParamValue> params;

    Result<QueryResult> operator()(PooledConnection& connection) {
        return named(query_all_rows(connection.handle(), sql, params), sql);
    }
};

// The first value of a row (Null for a row without values).
CellValue first_cell(const CellTable::RowRef& row) { return row.empty() ? CellValue::null() : row[0]; }

}  // namespace

namespace detail {

// Reports an abnormal job end as a Connect error; a description "boom" becomes "panic: boom".
EngineError job_panic(const std::string& description) {
    return EngineError::connect("panic: " + description);
}

}  // namespace detail

asio::awaitable<Result<CoreHandle>> engine_connect(SecretText connection_string, EngineOptions options) {
    std::optional<uint64_t> cap;
    // A max_statement_units of 0 leaves cap empty, so zero means no cap rather than a cap of zero.
    if (options.max_statement_units != 0) cap = options.max_statement_units;
    // The awaitable is built in a statement of its own before being awaited; checkout_timeout is
    // converted here, so an out-of-rule value never reaches the job.
    auto build = run_job(BuildPoolJob{cap, std::move(connection_string), options.pool_size,
                                      options.login_timeout, checkout_wait_of(options.checkout_timeout)});
    co_return co_await std::move(build);
}

asio::awaitable<Result<int64_t>> engine_execute(CoreHandle core, std::string sql,
                                                std::vector<ParamValue> params) {
    // HereIfFree lets run_pooled_job run the job on this body's own blocking thread when it allows
    // it, since the body awaits nothing but this one job.
    auto job =
        run_pooled_job(std::move(core), ExecuteWork{std::move(sql), std::move(params)}, JobPlace::HereIfFree);
    co_return co_await std::move(job);
}

asio::awaitable<Result<QueryResult>> engine_fetch_all(CoreHandle core, std::string sql,
                                                      std::vector<ParamValue> params) {
    auto job = run_pooled_job(std::move(core), QueryRowsWork{std::move(sql), std::move(params)},
                              JobPlace::HereIfFree);
    co_return co_await std::move(job);
}

asio::awaitable<Result<QueryResult>> engine_fetch_one(CoreHandle core, std::string sql,
                                                      std::vector<ParamValue> params) {
    // The whole result is read in the job before it is cut, so a query of 1000 rows still fetches
    // all 1000.
    auto job = engine_fetch_all(std::move(core), std::move(sql), std::move(params));
    Result<QueryResult> fetched = co_await std::move(job);
    // Trimmed only on success; an error passes through unchanged, and a result with no rows stays
    // empty.
    if (fetched) fetched->rows.truncate(1);
    co_return fetched;
}

asio::awaitable<Result<std::optional<TypedCell>>> engine_fetch_value(CoreHandle core, std::string sql,
                                                                     std::vector<ParamValue> params) {
    auto job = engine_fetch_all(std::move(core), std::move(sql), std::move(params));
    Result<QueryResult> fetched = co_await std::move(job);
    // An error is passed on as is, with no value.
    if (!fetched) co_return std::move(fetched).error();
    QueryResult& result = fetched.value();
    std::optional<TypedCell> first;
    // Needs both a row and a column: zero rows, or a statement with no result columns, gives an
    // empty optional, not Null.
    if (!result.rows.empty() && !result.columns.empty()) {
        // The SQL type comes from the first column's metadata, so a row with no values still
        // carries that type with a Null cell.
        first = TypedCell{result.columns.front().data_type, first_cell(result.rows.front())};
    }
    co_return first;
}

asio::awaitable<Result<FirstColumn>> engine_fetch_column(CoreHandle core, std::string sql,
                                                         std::vector<ParamValue> params) {
    auto job = engine_fetch_all(std::move(core), std::move(sql), std::move(params));
    Result<QueryResult> fetched = co_await std::move(job);
    if (!fetched) co_return std::move(fetched).error();
    QueryResult& result = fetched.value();
    FirstColumn column;
    // With no columns the result keeps sql_type 0 and no cells, even when rows came back.
    if (result.columns.empty()) co_return column;
    column.sql_type = result.columns.front().data_type;
    // One cell per row: 3 rows give 3 cells, each that row's first value or Null.
    column.cells.reserve(result.rows.size());
    for (const CellTable::RowRef row : result.rows) column.cells.push_back(first_cell(row));
    co_return column;
}

}  // namespace kestrune
