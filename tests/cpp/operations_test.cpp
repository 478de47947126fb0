// The operation bodies without an interpreter: driven with block_on through
// the ODBC seam, they hand back plain values or the EngineError itself, and
// the connection is back in the pool whatever the outcome.
#include "engine/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "fake_odbc.h"
#include "runtime/block_on.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order, so state_ exists before install_ installs it, and the
// runtime runs bodies on one worker thread.
class OperationsTest : public ::testing::Test {
protected:
    OperationsTest() : install_(state_), rt_(RuntimeOptions{.worker_threads = 1}) {}

    // An engine core over the fake driver; its pool waits `wait` for a free connection.
    CoreHandle make_core(uint64_t pool_size = 1, std::chrono::steady_clock::duration wait = kCheckoutWait) {
        // Each call builds a new pool over the fake, so a test's idle and size counts cover only
        // the connections its own core opened.
        auto core = std::make_shared<EngineCore>();
        core->pool = ConnectionPool::create(ConnectionManager(SecretText(std::string_view("DSN=x;")), 0),
                                            pool_size, wait);
        core->budget = std::make_shared<SharedBudget>(StatementBudget{});
        core->pool_size = pool_size;
        return core;
    }

    // Blocks the test's thread until the body has finished on rt_, and returns its value.
    template <class T>
    T run(asio::awaitable<T> body) {
        return block_on(rt_, std::move(body));
    }

    // Sets the columns and rows the fake answers every later query with.
    void set_result(std::vector<fake::State::Column> columns, std::vector<std::vector<fake::Cell>> rows) {
        state_.columns = std::move(columns);
        state_.rows = std::move(rows);
    }

    fake::State state_;
    fake::Install install_;
    Runtime rt_;
};

// The pool records its size but opens nothing: size() is 0 right after connecting.
TEST_F(OperationsTest, ConnectBuildsAnEmptyPool) {
    EngineOptions options;
    options.pool_size = 3;
    Result<CoreHandle> core = run(engine_connect(SecretText(std::string_view("DSN=x;")), options));
    ASSERT_TRUE(core) << format_engine_error(core.error());
    EXPECT_EQ((*core)->pool_size, 3u);
    EXPECT_EQ((*core)->pool->size(), 0u);
}

// The fake's row_count of 7 comes back as the count, and the statement is freed and the connection
// returned to idle.
TEST_F(OperationsTest, ExecuteGivesTheCountAndReturnsTheConnection) {
    state_.row_count = 7;
    CoreHandle core = make_core();
    Result<int64_t> count = run(engine_execute(core, "UPDATE T SET A = ?", {ParamValue::integer(1)}));
    ASSERT_TRUE(count) << format_engine_error(count.error());
    EXPECT_EQ(*count, 7);
    EXPECT_EQ(state_.executed_sql, u"UPDATE T SET A = ?");
    EXPECT_EQ(core->pool->idle_count(), 1u);
    EXPECT_EQ(state_.stmts_allocated, state_.stmts_freed);
}

// Each failure reaches the caller as the EngineError itself, with its kind,
// SQLSTATE and text; the statement is freed and the connection is back.
TEST_F(OperationsTest, AFailingStatementGivesItsEngineError) {
    // step points at the State member holding the return code to fail, so one loop covers a failed
    // execution and a failed allocation.
    struct Case {
        const char* name;
        SQLRETURN fake::State::*step;
        const char* sqlstate;
        const char* message;
    } cases[] = {
        {"execution", &fake::State::exec_rc, "42S02", "no such table"},
        {"allocation", &fake::State::alloc_stmt_rc, "HY001", "no memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the diagnostics so one case's posted message cannot show up in the next.
        state_.diags.clear();
        state_.*c.step = SQL_ERROR;
        // An allocation failure carries the connection's diagnostics.
        fake::post(c.step == &fake::State::alloc_stmt_rc ? fake::kDbc : fake::kStmt, c.sqlstate, c.message,
                   -204);
        // A new core per case, so the one idle connection checked below is this case's.
        CoreHandle core = make_core();
        Result<int64_t> count = run(engine_execute(core, "SELECT 1", {}));
        // Set back before the assertions, so a failing assertion does not leave the next case
        // failing at this step.
        state_.*c.step = SQL_SUCCESS;
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error().kind(), EngineError::Kind::Query);
        EXPECT_EQ(count.error().sqlstate(), c.sqlstate);
        // For 42S02 the expected text is "error de consulta [42S02]: no such table".
        EXPECT_EQ(format_engine_error(count.error()),
                  std::string("error de consulta [") + c.sqlstate + "]: " + c.message);
        EXPECT_EQ(core->pool->idle_count(), 1u);
        EXPECT_EQ(state_.stmts_allocated, state_.stmts_freed);
    }
}

TEST_F(OperationsTest, AFailedCheckoutGivesThePoolError) {
    // A closed pool.
    CoreHandle closed = make_core();
    close_pool(*closed->pool);
    Result<int64_t> refused = run(engine_execute(closed, "SELECT 1", {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Connect);
    EXPECT_EQ(format_engine_error(refused.error()), "no se pudo conectar: Pool has been closed");

    // Every connection busy past the pool's wait.
    CoreHandle busy = make_core(1, 1ms);
    // held keeps the pool's only connection until the test ends, so the fetch below waits the 1 ms
    // and times out with PoolTimeout rather than Connect.
    Result<HandedOutConnection> held = run(checkout_connection(busy->pool));
    ASSERT_TRUE(held);
    Result<QueryResult> waited = run(engine_fetch_all(busy, "SELECT 1", {}));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), EngineError::Kind::PoolTimeout);

    // A connection that fails to open.
    state_.connect_rc = SQL_ERROR;
    fake::post(fake::kDbc, "08001", "unreachable");
    CoreHandle unreachable = make_core();
    Result<int64_t> failed = run(engine_execute(unreachable, "SELECT 1", {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::Connect);
    EXPECT_EQ(state_.count("ExecDirect"), 0);
}

// An exception thrown in the job becomes a Connect error whose text starts with "no se pudo
// conectar: panic: " and quotes the exception's message, and the connection it held still goes
// back to idle.
TEST_F(OperationsTest, AJobThatEndsAbnormallyBecomesAConnectErrorAndReturnsItsConnection) {
    CoreHandle core = make_core();
    auto throwing = [](PooledConnection&) -> Result<int> { throw std::runtime_error("boom"); };
    Result<int> outcome = run(run_pooled_job(core, throwing));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), EngineError::Kind::Connect);
    const std::string text = format_engine_error(outcome.error());
    EXPECT_EQ(text.rfind("no se pudo conectar: panic: ", 0), 0u) << text;
    EXPECT_NE(text.find("\"boom\""), std::string::npos) << text;
    EXPECT_EQ(core->pool->idle_count(), 1u);
}

// Cells arrive as text even in the SQL_INTEGER column; the SQL type is kept beside them in
// TypedCell and FirstColumn.
TEST_F(OperationsTest, FetchBodiesKeepWhatTheirMethodReturns) {
    set_result({{u"A", SQL_INTEGER}, {u"B", SQL_VARCHAR}}, {{fake::wide(u"1"), fake::wide(u"x")},
                                                            {fake::wide(u"2"), fake::null_cell()},
                                                            {fake::wide(u"3"), fake::wide(u"z")}});
    CoreHandle core = make_core();

    Result<QueryResult> all = run(engine_fetch_all(core, "SELECT A, B FROM T", {}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->columns.size(), 2u);
    ASSERT_EQ(all->rows.size(), 3u);
    EXPECT_EQ(all->rows[1][1], CellValue::null());

    // fetch_one reads every row but keeps the first.
    const int gets_before = state_.get_data_calls;
    Result<QueryResult> one = run(engine_fetch_one(core, "SELECT A, B FROM T", {}));
    ASSERT_TRUE(one);
    // Three rows of two columns are six SQLGetData calls, so fetch_one read every row before
    // keeping the first.
    EXPECT_EQ(state_.get_data_calls - gets_before, 6);
    ASSERT_EQ(one->rows.size(), 1u);
    EXPECT_EQ(one->rows[0][0], CellValue::text("1"));

    Result<std::optional<TypedCell>> value = run(engine_fetch_value(core, "SELECT A, B FROM T", {}));
    ASSERT_TRUE(value && value->has_value());
    EXPECT_EQ((*value)->sql_type, SQL_INTEGER);
    EXPECT_EQ((*value)->cell, CellValue::text("1"));

    Result<FirstColumn> column = run(engine_fetch_column(core, "SELECT A, B FROM T", {}));
    ASSERT_TRUE(column);
    EXPECT_EQ(column->sql_type, SQL_INTEGER);
    EXPECT_EQ(column->cells,
              (std::vector<CellValue>{CellValue::text("1"), CellValue::text("2"), CellValue::text("3")}));
    EXPECT_EQ(core->pool->idle_count(), 1u);
}

// An empty result is a success, not an error: fetch_one gives no rows and fetch_value gives an
// empty optional.
TEST_F(OperationsTest, FetchBodiesOnAnEmptyResult) {
    CoreHandle core = make_core();
    // No row.
    set_result({{u"A", SQL_INTEGER}}, {});
    Result<QueryResult> one = run(engine_fetch_one(core, "SELECT A FROM T", {}));
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->rows.empty());
    Result<std::optional<TypedCell>> value = run(engine_fetch_value(core, "SELECT A FROM T", {}));
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->has_value());
    // No column: nothing, whatever the driver answers to the fetch.
    set_result({}, {});
    // With no columns, fetch_column and fetch_value give nothing, even for a statement that is not
    // a query.
    Result<FirstColumn> column = run(engine_fetch_column(core, "UPDATE T SET A = 1", {}));
    ASSERT_TRUE(column);
    EXPECT_TRUE(column->cells.empty());
    value = run(engine_fetch_value(core, "UPDATE T SET A = 1", {}));
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->has_value());
}

// A failed fetch in mid-result gives its error rather than the rows already read, and the
// statement and connection are still freed and returned.
TEST_F(OperationsTest, AFailedFetchGivesItsEngineError) {
    set_result({{u"A", SQL_INTEGER}}, {{fake::wide(u"1")}, {fake::wide(u"2")}});
    state_.fail_fetch_at_row = 1;
    CoreHandle core = make_core();
    Result<FirstColumn> column = run(engine_fetch_column(core, "SELECT A FROM T", {}));
    ASSERT_FALSE(column);
    EXPECT_EQ(column.error().sqlstate(), "HY000");
    EXPECT_EQ(core->pool->idle_count(), 1u);
    EXPECT_EQ(state_.stmts_allocated, state_.stmts_freed);
}

}  // namespace
}  // namespace kestrune
