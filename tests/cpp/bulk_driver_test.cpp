// Bulk writes through the real driver manager and the stand-in Db2 for i
// driver: chunking, halving on "too long", lock retries, the parallel runner
// and parallel_execute, each checked by reading the table back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bulk/bulk_operations.h"
#include "bulk/bulk_runner.h"
#include "bulk/chunk_executor.h"
#include "bulk/statement_budget.h"
#include "core/connection.h"
#include "core/statement.h"
#include "driver_fixture.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

namespace kestrune {
namespace {

// The waits of the lock-conflict retries, in the order they were asked for.
std::mutex waits_mutex;
// record_wait appends to this vector under waits_mutex, and it is cleared in SetUp and again
// before each retry case.
std::vector<int64_t> waits;
// Passed to the bulk calls as the retry callback. Storing the plain millisecond count lets the
// cases compare against lists such as {100, 200}.
void record_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(waits_mutex);
    waits.push_back(wait.count());
}

// Builds `count` rows whose IDs run from `first` to first + count - 1. For example,
// numbered_rows(2, 2) gives IDs 2 and 3, so contents() can show exactly which IDs reached the
// table.
BulkRows numbered_rows(int64_t count, int64_t first = 0) {
    BulkRows rows;
    for (int64_t i = first; i < first + count; ++i) {
        rows.push_back({ParamValue::integer(i), ParamValue::text("row " + std::to_string(i))});
    }
    return rows;
}

// Number of executions in the call log of statements prepared with `text` in them.
int executions_of(const std::string& log, const std::string& text) {
    // Walks the log line by line. Each SQLPrepareW line decides whether the SQLExecute lines after
    // it count, so every execution is charged to the most recent prepare. For a last line with no
    // newline, find returns npos and std::min clamps the end to the log size.
    int n = 0;
    bool matching = false;
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::size_t end = std::min(log.find('\n', pos), log.size());
        const std::string line = log.substr(pos, end - pos);
        // rfind(prefix, 0) == 0 is a starts-with test, so the call name must open the line.
        if (line.rfind("SQLPrepareW ", 0) == 0) matching = line.find(text) != std::string::npos;
        if (line.rfind("SQLExecute ", 0) == 0 && matching) ++n;
        pos = end + 1;
    }
    return n;
}

// Each test gets its own table, BULK<n>. The static serial_ rises with every SetUp, so tables
// never share a name within one process.
class BulkDriverTest : public DriverBacked {
protected:
    void SetUp() override {
        DriverBacked::SetUp();
        {
            std::lock_guard lock(waits_mutex);
            waits.clear();
        }
        table_ = "BULK" + std::to_string(++serial_);
        // This one connection creates the table, runs the direct serial calls and reads the table
        // back.
        conn_ = open_connection(kConnectionString, 0).value();
        run("CREATE TABLE " + table_ + " (ID INTEGER PRIMARY KEY, NAME VARCHAR(40))");
        // The log is cleared after the CREATE TABLE, so the call counts a test checks cover only
        // its own work.
        ctl().clear_log();
    }
    void TearDown() override {
        // Releases the connection and the pool before the base class's teardown runs, so neither
        // is still held at that point.
        conn_ = PooledConnection();
        core_.reset();
        DriverBacked::TearDown();
    }
    void run(const std::string& sql) { DriverBacked::run(conn_, sql); }
    std::string insert() const { return "INSERT INTO " + table_ + " (ID, NAME) VALUES (?, ?)"; }
    // "count distinct min max" of the IDs in the table.
    std::string contents() {
        // Removes any statement-length limit a test has set (some set it as low as 10 units), so
        // that the read-back query itself is not refused.
        ctl().configure("max_statement_units", "0");
        auto r = query_all_rows(conn_.handle(),
                                "SELECT COUNT(*), COUNT(DISTINCT ID), MIN(ID), MAX(ID) FROM " + table_, {});
        EXPECT_TRUE(r);
        std::string out;
        // A NULL cell prints as "-", so an empty table reads "0 0 - -" because MIN and MAX are
        // NULL. pop_back drops the trailing blank after the four cells.
        for (const CellValue& cell : r->rows.at(0)) out += (cell.is_null() ? "-" : cell.as_text()) + " ";
        out.pop_back();
        return out;
    }
    CoreHandle core(uint64_t pool_size, std::optional<uint64_t> cap = std::nullopt) {
        // Each call builds a new pool task with an optional statement cap and replaces core_,
        // which TearDown then releases.
        core_ = build_pool_task(cap, SecretText(std::string_view(kConnectionString)), pool_size, 0).value();
        return core_;
    }
    template <class T>
    T drive(asio::awaitable<T> work) {
        // Runs the awaitable to completion on rt_, the fixture's single-worker runtime.
        return block_on(rt_, std::move(work));
    }

    static inline int serial_ = 0;
    std::string table_;
    PooledConnection conn_;
    CoreHandle core_;
    Runtime rt_{RuntimeOptions{.worker_threads = 1}};
};

TEST_F(BulkDriverTest, SerialChunksFollowTheBatchSize) {
    SharedBudget budget(StatementBudget{});
    // 2500 rows at batch size 1000 give chunks of 1000, 1000 and 500: three executions, two
    // prepares (the 1000-row statement is reused) and two statement handles.
    Result<BulkReport> report = executebatch_core(conn_, budget, insert(), numbered_rows(2500), 1000);
    ASSERT_TRUE(report) << format_engine_error(report.error());
    EXPECT_EQ(bulk_report_text(*report), "BulkReport(rows_affected=2500, batches=3)");
    // The 1000-row statement is prepared once and executed twice.
    const std::string log = ctl().call_log();
    EXPECT_EQ(executions_of(log, "INSERT"), 3);
    EXPECT_EQ(calls_of(log, "SQLPrepareW"), 2);
    EXPECT_EQ(calls_of(log, "SQLAllocHandle"), 2);
    EXPECT_EQ(contents(), "2500 2500 0 2499");
    const std::string prefix = "INSERT INTO " + table_ + " (ID, NAME) VALUES ";
    // The 1000-row text is the longest statement that succeeded, so the budget's longest_ok equals
    // its UTF-16 length.
    EXPECT_EQ(budget.snapshot().longest_ok, utf16_units(render_multirow_insert(prefix, "(?, ?)", 1000)));
}

TEST_F(BulkDriverTest, APreparedChunkOutlivesAFailedExecutionAndIsUnboundAfterEach) {
    // ID 1 now exists, so the first chunk below (IDs 0 and 1) breaks the primary key.
    run("INSERT INTO " + table_ + " (ID, NAME) VALUES (1, 'old')");
    ctl().clear_log();
    ChunkStatements statements(conn_);
    const BulkRows duplicate = numbered_rows(2, 0);
    const BulkRows fresh = numbered_rows(2, 2);
    Result<std::optional<int64_t>> refused =
        statements.execute(insert() + ",(?, ?)", chunk_parameters(duplicate, {0, 2}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sqlstate(), "23505");
    Result<std::optional<int64_t>> written =
        statements.execute(insert() + ",(?, ?)", chunk_parameters(fresh, {0, 2}));
    ASSERT_TRUE(written) << format_engine_error(written.error());
    // The same prepared statement is executed again after the failure and writes IDs 2 and 3.
    EXPECT_EQ(*written, 2);
    const std::string log = ctl().call_log();
    EXPECT_EQ(calls_of(log, "SQLPrepareW"), 1);
    EXPECT_EQ(calls_of(log, "SQLExecute"), 2);
    // The parameters are unbound after each execution, before their memory goes.
    std::size_t resets = 0;
    // Each occurrence of the logged option counts one unbinding, and pos moves past each match so
    // no match is counted twice. Two executions must give two unbindings.
    for (std::size_t pos = 0; (pos = log.find("option=3", pos)) != std::string::npos; ++pos) ++resets;
    EXPECT_EQ(resets, 2u);
    // "3 3 1 3" means IDs 1, 2 and 3 only. The failed chunk left no row with ID 0.
    EXPECT_EQ(contents(), "3 3 1 3");
}

TEST_F(BulkDriverTest, TooLongStatementsAreHalvedInEveryFormTheServerUses) {
    const std::string prefix = "INSERT INTO " + table_ + " (ID, NAME) VALUES ";
    const uint64_t len500 = utf16_units(render_multirow_insert(prefix, "(?, ?)", 500));
    const uint64_t len250 = utf16_units(render_multirow_insert(prefix, "(?, ?)", 250));
    for (const char* form : {"sql0101", "native54001", "hy090"}) {
        SCOPED_TRACE(form);
        run("DELETE FROM " + table_);
        ctl().configure("too_long_form", form);
        // 500 rows are too long, 250 fit: 1000 -> 500 (rejected) -> 250 + 250, then the
        // second 500 the same way.
        ctl().configure("max_statement_units", std::to_string(len250));
        SharedBudget budget(StatementBudget{});
        Result<BulkReport> report = executebatch_core(conn_, budget, insert(), numbered_rows(1000), 1000);
        ASSERT_TRUE(report) << format_engine_error(report.error());
        // Four 250-row statements write the 1000 rows.
        EXPECT_EQ(report->batches, 4u);
        EXPECT_EQ(report->rows_affected, 1000);
        // The 500-row rejection is the shortest one, so it is the length the budget keeps.
        EXPECT_EQ(budget.snapshot().shortest_rejected, len500);
        EXPECT_EQ(contents(), "1000 1000 0 999");
        // The next call sizes its statements below the rejected length at once.
        EXPECT_EQ(budget_limit(budget), len500 - 1);
    }
}

// The one step of every bulk writer, chunk by chunk: a written chunk counts
// and is recorded as working, a too-long one of 2 or more rows is recorded and
// given back to be halved, a too-long single row is the statement's error.
TEST_F(BulkDriverTest, TheChunkWriterCountsRecordsOrGivesBackEachChunk) {
    const std::string prefix = "INSERT INTO " + table_ + " (ID, NAME) VALUES ";
    auto length = [&](uint64_t rows) { return utf16_units(render_multirow_insert(prefix, "(?, ?)", rows)); };
    // The limit is the two-row text, so two rows fit and three do not.
    ctl().configure("max_statement_units", std::to_string(length(2)));
    SharedBudget budget(StatementBudget{});
    Result<SharedBuilder> builder = prepare_insert(insert(), std::size_t{2});
    ASSERT_TRUE(builder);
    // The writer reports lock-conflict waits through record_wait.
    ChunkWriter writer(conn_, budget, **builder, &record_wait);
    const struct {
        int64_t first;
        uint64_t rows;
        const char* outcome;  // "written", "halve", or the error's SQLSTATE
        std::optional<uint64_t> longest_ok, shortest_rejected;
    } steps[] = {
        {0, 2, "written", length(2), std::nullopt},
        {2, 3, "halve", length(2), length(3)},
        {2, 1, "written", length(2), length(3)},
        {0, 1, "23505", length(2), length(3)},  // any other failure is the chunk's error
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.rows << " rows from " << step.first);
        const BulkRows rows = numbered_rows(static_cast<int64_t>(step.rows), step.first);
        Result<bool> sent = writer.send(step.rows, chunk_parameters(rows, {0, step.rows}));
        // Maps the Result<bool> to one word: an error gives its SQLSTATE, true gives "written" and
        // false gives "halve".
        const std::string outcome = !sent ? sent.error().sqlstate() : *sent ? "written" : "halve";
        EXPECT_EQ(outcome, step.outcome);
        EXPECT_EQ(budget.snapshot().longest_ok, step.longest_ok);
        EXPECT_EQ(budget.snapshot().shortest_rejected, step.shortest_rejected);
    }
    // Only the two written sends count, 2 rows plus 1 row. The halved send and the failed send add
    // nothing.
    EXPECT_EQ(bulk_report_text(writer.written()), "BulkReport(rows_affected=3, batches=2)");
    // IDs 0, 1 and 2 were written. Row 0 of the last step was already there, so its duplicate
    // failed.
    EXPECT_EQ(contents(), "3 3 0 2");
}

TEST_F(BulkDriverTest, ARefusalAtPrepareIsHandledLikeOneAtExecution) {
    // A server may refuse a statement as too long while preparing it.
    const std::string prefix = "INSERT INTO " + table_ + " (ID, NAME) VALUES ";
    const std::string too_long = render_multirow_insert(prefix, "(?, ?)", 4);
    // Only the prepare of the exact four-row text fails, so the halves that follow prepare
    // normally.
    ctl().script("fail on=SQLPrepareW state=54001 native=-101 times=always match=\"" + too_long + "\"");
    SharedBudget budget(StatementBudget{});
    Result<BulkReport> report = executebatch_core(conn_, budget, insert(), numbered_rows(4), 1000);
    ASSERT_TRUE(report) << format_engine_error(report.error());
    // The four rows are refused at prepare, then written as two statements of two rows each.
    EXPECT_EQ(report->batches, 2u);
    EXPECT_EQ(budget.snapshot().shortest_rejected, utf16_units(too_long));
    EXPECT_EQ(contents(), "4 4 0 3");
}

TEST_F(BulkDriverTest, AOneRowStatementTooLongEndsTheCall) {
    // Ten units is shorter than any one-row insert, so halving comes down to a single row. That
    // row's too-long error ends the call, and nothing is written.
    ctl().configure("max_statement_units", "10");
    SharedBudget budget(StatementBudget{});
    Result<BulkReport> report = executebatch_core(conn_, budget, insert(), numbered_rows(3), 1000);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().sqlstate(), "54001");
    EXPECT_EQ(contents(), "0 0 - -");
}

TEST_F(BulkDriverTest, LockConflictsAreRetriedWithGrowingWaits) {
    const struct {
        const char* script;
        bool ok;
        std::vector<int64_t> waits;
        int executions;
    } cases[] = {
        {"fail state=57033 native=-913 times=2 match=INSERT", true, {100, 200}, 3},
        {"fail state=57011 native=-904 times=1 match=INSERT", true, {100}, 2},
        {"fail state=57033 native=-913 times=4 match=INSERT", false, {100, 200, 300}, 4},
        {"fail state=23505 native=-803 times=1 match=INSERT", false, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        run("DELETE FROM " + table_);
        ctl().reset();
        ctl().script(c.script);
        ctl().clear_log();
        {
            std::lock_guard lock(waits_mutex);
            waits.clear();
        }
        SharedBudget budget(StatementBudget{});
        Result<BulkReport> report =
            executebatch_core(conn_, budget, insert(), numbered_rows(5), 1000, &record_wait);
        EXPECT_EQ(report.ok(), c.ok);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(executions_of(ctl().call_log(), "INSERT"), c.executions);
        if (c.ok) {
            EXPECT_EQ(report->batches, 1u);
            EXPECT_EQ(contents(), "5 5 0 4");
        } else {
            // The single five-row chunk failed, so the table stays empty.
            EXPECT_EQ(contents(), "0 0 - -");
        }
    }
}

TEST_F(BulkDriverTest, AFailureMidwayKeepsWhatWasWritten) {
    // With batch size 1, each row is its own statement. skip=2 lets the first two INSERT
    // executions through, and the third fails with an error that is not retried.
    ctl().script("fail state=42000 native=-104 skip=2 times=1 match=INSERT");
    SharedBudget budget(StatementBudget{});
    Result<BulkReport> report = executebatch_core(conn_, budget, insert(), numbered_rows(5), 1);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().native_error(), -104);
    // Rows 0 and 1 stay in the table, and nothing already written is undone.
    EXPECT_EQ(contents(), "2 2 0 1");
}

TEST_F(BulkDriverTest, MisshapenRowsAreRefusedBeforeAnythingIsSent) {
    BulkRows rows = numbered_rows(3);
    // Row 1 now has one value where the group expects two.
    rows[1].pop_back();
    SharedBudget budget(StatementBudget{});
    Result<BulkReport> serial = executebatch_core(conn_, budget, insert(), rows, 1000);
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().kind(), EngineError::Kind::Parameter);
    EXPECT_NE(serial.error().text().find("fila 1 "), std::string::npos) << serial.error().text();
    // The parallel path must refuse the rows with the very same Parameter text, before any INSERT
    // runs and before the new pool opens a connection.
    Result<ParallelReport> parallel = drive(engine_batch_execute(insert(), rows, core(2), 1000, 2, false));
    ASSERT_FALSE(parallel);
    EXPECT_EQ(parallel.error().text(), serial.error().text());
    EXPECT_EQ(executions_of(ctl().call_log(), "INSERT"), 0);
    EXPECT_EQ(ctl().open_handles("dbc"), 1);  // only the test's own connection
}

TEST_F(BulkDriverTest, EveryModeWritesEachRowOnce) {
    const struct {
        const char* what;
        uint64_t workers;
        uint64_t batch_size;
        uint64_t pool_size;
    } cases[] = {
        {"serial", 1, 100, 4},
        {"4 workers", 4, 100, 4},
        {"more workers than the pool", 8, 37, 3},
        {"more workers than ranges", 4, 1000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run("DELETE FROM " + table_);
        Result<BulkReport> report =
            c.workers < 2 ? drive(engine_executebatch_serial(insert(), numbered_rows(1000), core(c.pool_size),
                                                             c.batch_size))
                          : drive(engine_executebatch_parallel(insert(), numbered_rows(1000),
                                                               core(c.pool_size), c.batch_size, c.workers));
        ASSERT_TRUE(report) << format_engine_error(report.error());
        EXPECT_EQ(report->rows_affected, 1000);
        // The batch count is ceil(1000 / batch_size). For example, 1000 rows at batch size 37 give
        // 28 batches.
        EXPECT_EQ(report->batches, (1000 + c.batch_size - 1) / c.batch_size);
        // The connections wait in the pool with no statement left on them.
        EXPECT_EQ(ctl().open_handles("stmt"), 0);
        EXPECT_EQ(contents(), "1000 1000 0 999");
    }
}

TEST_F(BulkDriverTest, ParallelRunsHalveTooLongRangesAndShareTheBudget) {
    const std::string prefix = "INSERT INTO " + table_ + " (ID, NAME) VALUES ";
    const uint64_t len500 = utf16_units(render_multirow_insert(prefix, "(?, ?)", 500));
    // Statements are allowed up to the 500-row text, so every 1000-row range is rejected and
    // halved into two 500-row statements. 3000 rows therefore take 6 batches.
    ctl().configure("max_statement_units", std::to_string(len500));
    CoreHandle engine = core(4, 16000);
    Result<BulkReport> report =
        drive(engine_executebatch_parallel(insert(), numbered_rows(3000), engine, 1000, 4));
    ASSERT_TRUE(report) << format_engine_error(report.error());
    EXPECT_EQ(report->batches, 6u);
    EXPECT_EQ(contents(), "3000 3000 0 2999");
    // All workers share the engine's budget. The rejection it keeps is longer than the 500-row
    // text, and value_or(0) makes a missing rejection fail the check.
    EXPECT_GT(engine->budget->snapshot().shortest_rejected.value_or(0), len500);
}

TEST_F(BulkDriverTest, BatchExecuteCollectsFailuresOrStopsAtTheFirst) {
    // Row 250 exists already: the second range of four violates the key.
    run("INSERT INTO " + table_ + " (ID, NAME) VALUES (250, 'old')");
    for (bool fail_fast : {false, true}) {
        SCOPED_TRACE(fail_fast);
        // Each pass starts with only the conflicting row 250 left in the table.
        run("DELETE FROM " + table_ + " WHERE ID <> 250");
        Result<ParallelReport> report =
            drive(engine_batch_execute(insert(), numbered_rows(1000), core(2), 250, 2, fail_fast));
        if (fail_fast) {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().sqlstate(), "23505");
            continue;
        }
        ASSERT_TRUE(report) << format_engine_error(report.error());
        EXPECT_EQ(report->rows_affected, 750);
        ASSERT_EQ(report->failures.size(), 1u);
        // The failure is reported at 250, which is where the failing range starts.
        EXPECT_EQ(report->failures[0].index(), 250u);
        EXPECT_EQ(report->failures[0].error().rfind("error de consulta [23505]", 0), 0u)
            << report->failures[0].error();
        // The 750 new rows plus the old row 250 make 751.
        EXPECT_EQ(contents(), "751 751 0 999");
    }
}

TEST_F(BulkDriverTest, AWorkerWithoutAConnectionLeavesItsShareToTheOthers) {
    const struct {
        const char* script;
        bool ok;
    } cases[] = {
        {"fail state=08001 native=-30080 on=connect skip=1 times=always", true},
        {"fail state=08001 native=-30080 on=connect times=always", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        run("DELETE FROM " + table_);
        ctl().reset();
        ctl().script(c.script);
        Result<ParallelReport> report =
            drive(engine_batch_execute(insert(), numbered_rows(500), core(3), 10, 3, false));
        ASSERT_EQ(report.ok(), c.ok) << (report ? "" : format_engine_error(report.error()));
        if (c.ok) {
            EXPECT_EQ(report->rows_affected, 500);
            EXPECT_EQ(contents(), "500 500 0 499");
        } else {
            EXPECT_EQ(report.error().kind(), EngineError::Kind::Connect);
            EXPECT_EQ(contents(), "0 0 - -");
        }
    }
}

TEST_F(BulkDriverTest, EmptyRunsUseNoConnection) {
    CoreHandle engine = core(2);
    // With no rows, the parallel path returns without checking out any connection, so the pool
    // stays at size 0.
    Result<ParallelReport> batch = drive(engine_batch_execute(insert(), {}, engine, 1000, 4, false));
    ASSERT_TRUE(batch);
    EXPECT_EQ(parallel_report_text(*batch), "ParallelReport(rows_affected=0, failures=0 tareas)");
    Result<ParallelReport> tasks = drive(engine_parallel_execute({}, engine, 1000, 4, false));
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->rows_affected, 0);
    EXPECT_EQ(engine->pool->size(), 0u);
    // The SQL text is still checked when there are no rows.
    Result<ParallelReport> malformed = drive(engine_batch_execute("SELECT 1", {}, engine, 1000, 4, false));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(), "executebatch espera un INSERT ... VALUES (?,...)");
    // The serial path checks out first, then finds nothing to write.
    Result<BulkReport> serial = drive(engine_executebatch_serial(insert(), {}, engine, 1000));
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->batches, 0u);
    // The serial path checks out a connection before it finds no rows, so the pool holds one
    // connection.
    EXPECT_EQ(engine->pool->size(), 1u);
}

TEST_F(BulkDriverTest, ParallelExecuteReportsEachFailedTaskByItsPlaceInTheList) {
    for (uint64_t workers : {0u, 1u, 3u}) {
        for (bool fail_fast : {false, true}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers, fail_fast " << fail_fast);
            run("DELETE FROM " + table_);
            run("INSERT INTO " + table_ + " (ID, NAME) VALUES (999, 'old')");
            std::vector<BulkTask> tasks;
            tasks.push_back({insert(), numbered_rows(100, 0)});
            tasks.push_back({"UPDATE " + table_ + " SET NAME = ?", numbered_rows(10, 100)});
            // Tasks 0 and 2 insert 100 rows each. Task 1 is not an INSERT ... VALUES, and task 3
            // duplicates the existing ID 999, so those two fail.
            tasks.push_back({insert(), numbered_rows(100, 200)});
            tasks.push_back({insert(), numbered_rows(1, 999)});  // a duplicate key
            Result<ParallelReport> report =
                drive(engine_parallel_execute(std::move(tasks), core(2), 30, workers, fail_fast));
            // Every task ran to its end, whatever failed.
            EXPECT_EQ(contents(), "201 201 0 999");
            if (fail_fast) {
                ASSERT_FALSE(report);
                continue;
            }
            ASSERT_TRUE(report) << format_engine_error(report.error());
            EXPECT_EQ(report->rows_affected, 200);
            ASSERT_EQ(report->failures.size(), 2u);
            std::vector<std::string> seen;
            for (const TaskFailure& f : report->failures) seen.push_back(task_failure_text(f));
            // Failures may arrive in any order from several workers. Sorting the texts puts
            // index=1 before index=3.
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(
                seen[0].rfind("TaskFailure(index=1, error=\"error de parametro: executebatch espera un", 0),
                0u)
                << seen[0];
            EXPECT_EQ(seen[1].rfind("TaskFailure(index=3, error=\"error de consulta [23505]", 0), 0u)
                << seen[1];
        }
    }
}

}  // namespace
}  // namespace kestrune
