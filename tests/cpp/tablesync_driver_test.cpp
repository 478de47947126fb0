// TableSync's merge and transfer bodies on pools of the stand-in driver:
// what reaches the tables, the reports, and where a failure leaves them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bulk/statement_budget.h"
#include "core/call_watch.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime_test_support.h"
#include "stand_in_fixture.h"
#include "standin_pool.h"
#include "tablesync/merge_operation.h"
#include "tablesync/transfer.h"

namespace kestrune {
namespace {

using Table = std::vector<std::vector<std::string>>;
using Key = std::optional<std::vector<std::string>>;

// The text the engine appends to "library.table" in a report when plain INSERT was used for lack
// of a key.
const std::string kNoKeyWarning =
    " no tiene PK/indice unico en el catalogo -- se hizo INSERT simple, no MERGE";

// Columns ID and NOMBRE; rows from `from` to from + count - 1, so numbered(2, 2, "b") gives (2,
// "b2") and (3, "b3").
MergeRecords numbered(int from, int count, const std::string& label) {
    MergeRecords records{{"ID", "NOMBRE"}, {}};
    for (int i = from; i < from + count; ++i) {
        records.rows.push_back({ParamValue::integer(i), ParamValue::text(label + std::to_string(i))});
    }
    return records;
}

class TableSyncDriver : public testing::StandIn {
protected:
    void SetUp() override {
        StandIn::SetUp();
        driver().configure("systems", "TESTSYS,OTHERSYS");
        admin = connect();
    }
    // The fixture's own connection and pool references are dropped before StandIn::TearDown counts
    // open handles, so that count sees only what the code under test left open.
    void TearDown() override {
        admin = PooledConnection();
        cores.clear();
        StandIn::TearDown();
    }
    // Builds a pool of `pool_size` connections to `system`; the copy kept in `cores` holds the
    // pool open until TearDown.
    CoreHandle core(uint64_t pool_size, const std::string& system = "TESTSYS") {
        cores.push_back(build_pool_task(std::nullopt, SecretText(testing::stand_in_connection_string(system)),
                                        pool_size, 0)
                            .value());
        return cores.back();
    }
    Result<MergeReport> merge(CoreHandle dest, const std::string& table, MergeRecords records, Key key,
                              uint64_t chunk = 1000, uint64_t workers = 1) {
        return block_on(rt, tablesync_merge(std::move(dest), library, table, std::move(records),
                                            std::move(key), chunk, workers));
    }
    Result<MergeReport> transfer(CoreHandle source, CoreHandle dest, const std::string& select,
                                 const std::string& table, uint64_t chunk, Key key = std::nullopt,
                                 uint64_t workers = 1) {
        // The SELECT gets "{L}" replaced by this test's library; the destination table is named
        // separately, together with that library.
        return block_on(rt, tablesync_transfer(std::move(source), std::move(dest), in_library(select),
                                               library, table, chunk, workers, std::move(key)));
    }
    // The transfer of SRC into DST in batches of 10, started on the runtime so that the
    // test can cancel it; its outcome boxed, as the canceller needs a default value.
    using Copy = testing_rt::Cancellable<std::optional<Result<MergeReport>>>;
    std::unique_ptr<Copy> start_transfer(CoreHandle source, CoreHandle dest) {
        return std::make_unique<Copy>(
            rt.executor(),
            boxed(tablesync_transfer(std::move(source), std::move(dest), in_library("SELECT * FROM {L}.SRC"),
                                     library, "DST", 10, 1, std::vector<std::string>{"ID"})));
    }
    static asio::awaitable<std::optional<Result<MergeReport>>> boxed(
        asio::awaitable<Result<MergeReport>> body) {
        // Wraps the result in an optional; it always holds a value when the body completes.
        co_return co_await std::move(body);
    }
    // A source of 100 rows, read in batches of 10, and an empty keyed destination.
    void two_tables() {
        // One INSERT carrying the 100 rows with IDs 0 to 99.
        std::string insert = "INSERT INTO {L}.SRC VALUES (0, 'n')";
        for (int i = 1; i < 100; ++i) insert += ", (" + std::to_string(i) + ", 'n')";
        run(admin, {"CREATE TABLE {L}.SRC (ID INTEGER, NOMBRE VARCHAR(10))", insert,
                    "CREATE TABLE {L}.DST (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(10))"});
    }
    // Polls every 2 ms for up to 5000 tries, about 10 s. Its ASSERT returns only from this helper,
    // so the calling test carries on.
    static void wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(done());
    }
    // "COUNT DISTINCT MIN MAX" joined by spaces; an empty table gives "0 0 NULL NULL", since
    // rows() prints SQL NULL as "NULL".
    std::string summary(const PooledConnection& c, const std::string& table) {
        Table r = rows(c, "SELECT COUNT(*), COUNT(DISTINCT ID), MIN(ID), MAX(ID) FROM {L}." + table);
        std::string out;
        for (const std::string& v : r.at(0)) out += v + " ";
        out.pop_back();
        return out;
    }

    PooledConnection admin;
    std::vector<CoreHandle> cores;
    // Runs every merge and transfer; the test thread blocks on it or cancels through it.
    Runtime rt{RuntimeOptions{.worker_threads = 1}};
};

// Merges (2, "b2") and (3, "b3") into a table holding (1, "uno") and (2, "dos"). With a key, row 2
// is updated and row 3 inserted, so two rows are affected.
TEST_F(TableSyncDriver, MergeChoosesItsStatementByTheKey) {
    run(admin, {"CREATE TABLE {L}.PK (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20))",
                "CREATE TABLE {L}.NOKEY (ID INTEGER, NOMBRE VARCHAR(20))"});
    const struct {
        const char* what;
        std::string table;
        Key key;
        bool used_merge;
        bool warned;
        Table after;
    } cases[] = {
        {"discovered key: matched rows updated, others inserted",
         "PK",
         std::nullopt,
         true,
         false,
         {{"1", "uno"}, {"2", "b2"}, {"3", "b3"}}},
        {"no key in the catalog: plain INSERT with the warning",
         "NOKEY",
         std::nullopt,
         false,
         true,
         {{"1", "uno"}, {"2", "b2"}, {"3", "b3"}}},
        {"given key used as passed",
         "PK",
         std::vector<std::string>{"ID"},
         true,
         false,
         {{"1", "uno"}, {"2", "b2"}, {"3", "b3"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        run(admin, {"DELETE FROM {L}." + tc.table,
                    "INSERT INTO {L}." + tc.table + " VALUES (1, 'uno'), (2, 'dos')"});
        // Without a key, a plain INSERT would add a second ID 2, so row 2 is removed first; all
        // three cases then end with the same rows.
        if (!tc.used_merge) run(admin, {"DELETE FROM {L}." + tc.table + " WHERE ID = 2"});
        auto report = merge(core(2), tc.table, numbered(2, 2, "b"), tc.key);
        ASSERT_TRUE(report) << format_engine_error(report.error());
        EXPECT_EQ(report->used_merge, tc.used_merge);
        EXPECT_EQ(report->rows_affected, 2);
        EXPECT_EQ(report->warning, tc.warned
                                       ? std::optional<std::string>(library + "." + tc.table + kNoKeyWarning)
                                       : std::nullopt);
        EXPECT_EQ(rows(admin, "SELECT ID, NOMBRE FROM {L}." + tc.table + " ORDER BY ID"), tc.after);
    }
}

TEST_F(TableSyncDriver, AnEmptyKeyNeverAsksTheCatalog) {
    run(admin, {"CREATE TABLE {L}.T (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20))"});
    // The log is cleared so that the QSYS2 check covers only this merge.
    driver().clear_log();
    auto report = merge(core(1), "T", numbered(1, 3, "x"), std::vector<std::string>{});
    ASSERT_TRUE(report) << format_engine_error(report.error());
    EXPECT_FALSE(report->used_merge);
    EXPECT_EQ(driver().call_log().find("QSYS2"), std::string::npos);
    EXPECT_EQ(summary(admin, "T"), "3 3 1 3");
}

TEST_F(TableSyncDriver, NothingToMergeTouchesNothing) {
    // Three empty forms: no columns and no rows, no columns with one empty row, and columns with
    // no rows.
    for (MergeRecords records : {MergeRecords{}, MergeRecords{{}, {{}}}, MergeRecords{{"ID"}, {}}}) {
        driver().clear_log();
        auto report = merge(core(1), "NOWHERE", std::move(records), std::vector<std::string>{"ID"});
        ASSERT_TRUE(report);
        EXPECT_EQ(merge_report_text(*report),
                  "MergeReport(rows_affected=0, batches=0, used_merge=false, warning=Some(\"merge(): records "
                  "vacio, "
                  "nada para hacer\"))");
        // The pool was never asked to connect.
        EXPECT_EQ(driver().call_log().find("SQLDriverConnect"), std::string::npos);
    }
}

TEST_F(TableSyncDriver, ChunksAndWorkersWriteEveryRecordOnce) {
    run(admin, {"CREATE TABLE {L}.T (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20))"});
    const struct {
        uint64_t chunk, workers, pool;
        uint64_t batches;
    } cases[] = {{100, 4, 4, 25}, {0, 0, 2, 40}, {7000, 3, 3, 1}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.chunk);
        run(admin, {"DELETE FROM {L}.T"});
        const int count = tc.chunk == 0 ? 40 : 2500;
        auto report = merge(core(tc.pool), "T", numbered(0, count, "r"), std::nullopt, tc.chunk, tc.workers);
        ASSERT_TRUE(report) << format_engine_error(report.error());
        EXPECT_EQ(report->batches, tc.batches);
        EXPECT_EQ(report->rows_affected, count);
        // A row count equal to the distinct-ID count, running from 0 to count - 1, means each
        // record was written exactly once.
        EXPECT_EQ(summary(admin, "T"),
                  std::to_string(count) + " " + std::to_string(count) + " 0 " + std::to_string(count - 1));
    }
}

TEST_F(TableSyncDriver, MergeFailures) {
    run(admin, {"CREATE TABLE {L}.T (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20) NOT NULL)"});
    // A NULL in the third chunk: the first two stay written.
    MergeRecords records = numbered(0, 30, "v");
    // Record 25 falls in the third chunk of 10 (records 20 to 29); with one worker, chunks 0-9 and
    // 10-19 are already committed when it fails.
    records.rows[25][1] = ParamValue::null();
    auto failed = merge(core(1), "T", std::move(records), std::nullopt, 10, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlstate(), "23502");
    EXPECT_EQ(summary(admin, "T"), "20 20 0 19");

    // With no key given, the catalog is asked for one, and the scripted failure of that query
    // comes back as the merge's error.
    driver().script("fail match=QSYS2.SYSCST state=42501 native=-551");
    auto catalog = merge(core(1), "T", numbered(0, 1, "v"), std::nullopt);
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().sqlstate(), "42501");

    CoreHandle closed = core(1);
    // The merge cannot check out a connection from a closed pool, so it fails as a connect error.
    close_pool(*closed->pool);
    auto checkout = merge(closed, "T", numbered(0, 1, "v"), std::nullopt);
    ASSERT_FALSE(checkout);
    EXPECT_EQ(checkout.error().kind(), EngineError::Kind::Connect);
}

TEST_F(TableSyncDriver, TransferCopiesBatchByBatchBetweenSystems) {
    PooledConnection other = connect("OTHERSYS");
    run(admin, {"CREATE TABLE {L}.SRC (ID INTEGER, NOMBRE CHAR(6), IMPORTE DECIMAL(9, 2), BLOB_ BLOB(16))"});
    // Five INSERTs of 500 rows each; NOMBRE is "n" followed by ID mod 7, and odd IDs get a BLOB
    // while even IDs get NULL.
    for (int i = 0; i < 2500; i += 500) {
        std::string insert = "INSERT INTO {L}.SRC VALUES ";
        for (int k = i; k < i + 500; ++k)
            insert += (k > i ? "," : "") + std::string("(") + std::to_string(k) + ", 'n" +
                      std::to_string(k % 7) + "', " + std::to_string(k) + ".25, " +
                      (k % 2 ? "X'00FF'" : "NULL") + ")";
        run(admin, {insert});
    }
    // The destination sits on another system and already holds ID 5, so the MERGE must overwrite
    // that row.
    run(other, {"CREATE TABLE {L}.DST (ID INTEGER PRIMARY KEY, NOMBRE CHAR(6), IMPORTE DECIMAL(9, 2), BLOB_ "
                "BLOB(16))",
                "INSERT INTO {L}.DST VALUES (5, 'old', 0, NULL)"});
    driver().clear_log();
    auto report = transfer(core(1), core(1, "OTHERSYS"), "SELECT * FROM {L}.SRC", "DST", 1000);
    ASSERT_TRUE(report) << format_engine_error(report.error());
    // 2500 rows in chunks of 1000 make batches of 1000, 1000 and 500.
    EXPECT_EQ(merge_report_text(*report),
              "MergeReport(rows_affected=2500, batches=3, used_merge=true, warning=None)");
    EXPECT_EQ(summary(other, "DST"), "2500 2500 0 2499");
    // ID 5 now holds the source's values, with NOMBRE padded to CHAR(6); ID 6, which is even, had
    // a NULL BLOB and its hex column is expected as empty text.
    EXPECT_EQ(
        rows(other, "SELECT ID, NOMBRE, IMPORTE, HEX(BLOB_) FROM {L}.DST WHERE ID IN (5, 6) ORDER BY ID"),
        (Table{{"5", "n5    ", "5.25", "00FF"}, {"6", "n6    ", "6.25", ""}}));
}

TEST_F(TableSyncDriver, TransferEdges) {
    run(admin, {"CREATE TABLE {L}.SRC (ID INTEGER, NOMBRE VARCHAR(10))",
                "INSERT INTO {L}.SRC VALUES (1, 'a'), (2, 'b'), (3, 'c')",
                "CREATE TABLE {L}.KEYED (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(10))",
                "CREATE TABLE {L}.PLAIN (ID INTEGER, NOMBRE VARCHAR(10))"});
    // Even with no rows the catalog is asked, hence the warning; an empty key skips the catalog
    // but still reports the warning; chunk 2 over 3 rows gives batches of 2 and 1.
    const struct {
        const char* what;
        std::string select;
        std::string table;
        uint64_t chunk;
        Key key;
        std::string report;
        std::string after;
    } cases[] = {
        {"no rows: nothing written, warning without a key", "SELECT * FROM {L}.SRC WHERE ID > 9", "PLAIN", 10,
         std::nullopt,
         "MergeReport(rows_affected=0, batches=0, used_merge=false, warning=Some(\"" + library + ".PLAIN" +
             kNoKeyWarning + "\"))",
         "0 0 NULL NULL"},
        {"a chunk size of 0 still copies, one row per batch", "SELECT * FROM {L}.SRC", "KEYED", 0,
         std::nullopt, "MergeReport(rows_affected=3, batches=3, used_merge=true, warning=None)", "3 3 1 3"},
        {"an empty key: plain INSERT, catalog not asked", "SELECT * FROM {L}.SRC", "PLAIN", 2,
         std::vector<std::string>{},
         "MergeReport(rows_affected=3, batches=2, used_merge=false, warning=Some(\"" + library + ".PLAIN" +
             kNoKeyWarning + "\"))",
         "3 3 1 3"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        run(admin, {"DELETE FROM {L}." + tc.table});
        auto report = transfer(core(1), core(1), tc.select, tc.table, tc.chunk, tc.key);
        ASSERT_TRUE(report) << format_engine_error(report.error());
        EXPECT_EQ(merge_report_text(*report), tc.report);
        EXPECT_EQ(summary(admin, tc.table), tc.after);
    }
}

TEST_F(TableSyncDriver, TransferFailures) {
    run(admin, {"CREATE TABLE {L}.SRC (ID INTEGER, NOMBRE VARCHAR(10))",
                "INSERT INTO {L}.SRC VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, NULL), (5, 'e')",
                "CREATE TABLE {L}.DST (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(10) NOT NULL)"});

    const std::string update = in_library("UPDATE {L}.SRC SET NOMBRE = NOMBRE WHERE ID = 1");
    // An UPDATE returns no columns, so the transfer fails before writing and quotes the statement
    // in its error.
    auto no_columns = transfer(core(1), core(1), update, "DST", 10);
    ASSERT_FALSE(no_columns);
    EXPECT_EQ(format_engine_error(no_columns.error()),
              "error de consulta [42S02]: transfer(): el SELECT no devolvio columnas: " + update);

    // The NULL sits in the second batch: the first stays written.
    auto partial = transfer(core(1), core(1), "SELECT * FROM {L}.SRC ORDER BY ID", "DST", 3);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().sqlstate(), "23502");
    EXPECT_EQ(summary(admin, "DST"), "3 3 1 3");

    // A key column the SELECT does not return fails the first MERGE.
    run(admin, {"DELETE FROM {L}.DST"});
    auto missing = transfer(core(1), core(1), "SELECT NOMBRE FROM {L}.SRC", "DST", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(summary(admin, "DST"), "0 0 NULL NULL");
}

TEST_F(TableSyncDriver, TransferHalvesStatementsTheServerFindsTooLong) {
    run(admin, {"CREATE TABLE {L}.SRC (ID INTEGER, NOMBRE VARCHAR(10))",
                "CREATE TABLE {L}.DST (ID INTEGER, NOMBRE VARCHAR(10))"});
    std::string insert = "INSERT INTO {L}.SRC VALUES (0, 'n')";
    for (int i = 1; i < 100; ++i) insert += ", (" + std::to_string(i) + ", 'n')";
    run(admin, {insert});
    CoreHandle dest = core(1);
    // The text of a one-row plain INSERT; each further row adds ",(?,?)", which is 6 characters.
    const std::string one_row = "INSERT INTO \"" + library + "\".\"DST\" (\"ID\",\"NOMBRE\") VALUES (?,?)";
    // Room for 20 rows: 50-row statements are refused and halved until they fit.
    driver().configure("max_statement_units", std::to_string(one_row.size() + 19 * 6));
    auto report = transfer(core(1), dest, "SELECT * FROM {L}.SRC", "DST", 50, std::vector<std::string>{});
    // Lifted right after the transfer, before any assertion can end the test early.
    driver().configure("max_statement_units", "0");
    ASSERT_TRUE(report) << format_engine_error(report.error());
    EXPECT_EQ(summary(admin, "DST"), "100 100 0 99");
    // The shortest refused length lies above the 20-row length and at most at the 25-row length.
    const StatementBudget budget = dest->budget->snapshot();
    ASSERT_TRUE(budget.shortest_rejected);
    // 50 rows were refused, then their halves of 25; the engine keeps the shortest length.
    EXPECT_LE(*budget.shortest_rejected, one_row.size() + 24 * 6);
    EXPECT_GT(*budget.shortest_rejected, one_row.size() + 19 * 6);
    // Halving 25 gives statements of 12 or 13 rows, so 100 rows need at least 8 of them.
    EXPECT_GE(report->batches, 8u);
}

TEST_F(TableSyncDriver, ACancelledTransferLetsGoOfItsSourceWhileItsBatchesWait) {
    two_tables();
    CoreHandle source = core(1);
    CoreHandle dest = core(1);
    // The destination's only connection is taken: the batches read so far wait for a writer
    // and the read waits for room for the next.
    auto held = block_on(rt, checkout_connection(dest->pool));
    ASSERT_TRUE(held);
    // script() returns the rule's id, which rule_fired() counts by; each source fetch is slowed by
    // 1 ms.
    const int fetches = driver().script("delay ms=1 on=SQLFetch match=SRC times=always");
    auto copy = start_transfer(source, dest);
    // After three fetches the copy is known to be running and waiting on the destination.
    wait_for([&] { return driver().rule_fired(fetches) >= 3; });
    copy->cancel();
    EXPECT_TRUE(testing_rt::ended_by_cancellation(*copy));
    // The source statement is freed and its connection back in its pool.
    wait_for([&] { return driver().open_handles("stmt") == 0 && source->pool->idle_count() == 1; });
    // The held connection is returned only after the checks, so they prove that the source was let
    // go while the destination was still blocked.
    release_pooled_connection(std::move(held).value());
    // Nothing reached DST, because no batch ever had a writer.
    EXPECT_EQ(summary(admin, "DST"), "0 0 NULL NULL");
}

TEST_F(TableSyncDriver, AFiredWatchCancelsTheSourceFetchUnderWay) {
    two_tables();
    // One watch shared by both pools, so firing it reaches calls on either system.
    auto watch = std::make_shared<CallWatch>();
    CoreHandle source = watched_core(core(1), watch);
    CoreHandle dest = watched_core(core(1), watch);
    // The second fetch would take 30 s: only its cancel ends it in time.
    const int slow = driver().script("delay ms=30000 on=SQLFetch match=SRC skip=1");
    auto copy = start_transfer(source, dest);
    wait_for([&] { return driver().rule_fired(slow) == 1; });
    const auto fired_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch->fire("limite"));
    // The transfer ends with an error result rather than an exception, so get() returns instead of
    // throwing.
    Result<MergeReport> report = *copy->get();
    // Far below the 30 s delay, so the fetch was cancelled rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - fired_at, std::chrono::seconds(5));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().sqlstate(), "HY008") << format_engine_error(report.error());
    // the fetch and, when it still runs, the first batch's write
    EXPECT_GE(testing::count_calls(testing::logged_calls(), "SQLCancel"), 1);
    // The source statement is freed and its one connection is back in the pool, even after a
    // cancelled call.
    wait_for([&] { return driver().open_handles("stmt") == 0 && source->pool->idle_count() == 1; });
}

}  // namespace
}  // namespace kestrune
