// The connection behind kestrune.dbapi over the stand-in driver: statements
// of several cursors open at once on the one connection, results read in
// blocks and then the next result, executemany's two paths, a procedure's
// sets and OUT values, a time limit, and close() freeing open statements
// before it disconnects.
#include "dbapi/dbapi_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/block_fetch.h"
#include "driver_fixture.h"

namespace kestrune {
namespace {

// A plain INSERT ... VALUES in any letter case and with leading blanks counts. INSERT ... SELECT,
// a VALUES nested in another statement, a RETURNING clause, other statements and the empty string
// do not.
TEST(DbapiMultirowInsert, OnlyAOneRowInsertWithValuesGoesAsMultiRowStatements) {
    const struct {
        const char* sql;
        bool multirow;
    } cases[] = {
        {"INSERT INTO T (A, B) VALUES (?, ?)", true},
        {"  insert into T values (?, 'x', CURRENT DATE)", true},
        {"INSERT INTO T SELECT ?, ? FROM U", false},
        {"UPDATE T SET A = ? WHERE B IN (VALUES (1))", false},
        {"INSERT INTO T VALUES (?, ?) RETURNING A", false},
        {"DELETE FROM T WHERE A = ?", false},
        {"", false},
    };
    // The SQL text goes into the failure message, so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(is_multirow_insert(c.sql), c.multirow) << c.sql;
}

// Adds session helpers to DriverBacked, whose TearDown checks that no statement or connection
// handle is left open after each test.
class DbapiSessionTest : public DriverBacked {
protected:
    std::shared_ptr<DbapiSession> open_session() {
        auto session = DbapiSession::open(kConnectionString, 0, uint64_t{16000});
        // If the open fails, the engine error is printed and nullptr is returned, so callers stop
        // at ASSERT_TRUE(session).
        EXPECT_TRUE(session) << (session ? "" : format_engine_error(session.error()));
        return session ? std::move(session).value() : nullptr;
    }
    // A fatal assertion inside a helper returns only from the helper, so a failed must() does not
    // stop the test that called it.
    static void must(const Result<DbapiExecuted>& done) {
        ASSERT_TRUE(done) << format_engine_error(done.error());
    }
    // A table of `rows` rows 0 .. rows - 1, written by executemany's multi-row path.
    static std::string filled(DbapiSession& session, int rows) {
        // unique appends a rising counter, so each call creates a table under a new name.
        const std::string table = unique("DBAPI");
        must(session.execute("CREATE TABLE " + table + " (N INTEGER)", {}, 10, {}));
        BulkRows values;
        for (int n = 0; n < rows; ++n) values.push_back({ParamValue::integer(n)});
        // The 1000 here sets the rows per multi-row statement; the returned count must equal the
        // number of rows written.
        auto written = session.execute_many("INSERT INTO " + table + " VALUES (?)", values, 1000, {});
        EXPECT_TRUE(written && *written == rows);
        return table;
    }
};

TEST_F(DbapiSessionTest, TwoQueriesReadInBlocksOnOneConnectionThenTheNextResult) {
    auto session = open_session();
    ASSERT_TRUE(session);
    const std::string table = filled(*session, 300);
    ctl().clear_log();
    // Two statements in one text: the first result gives its first 100 of 300 rows with more_rows
    // set, and the second result waits for next_result.
    auto first = session->execute("SELECT N FROM " + table + " ORDER BY N; SELECT 'x' AS B", {}, 100, {});
    must(first);
    EXPECT_TRUE(first->more_rows);
    EXPECT_EQ(first->rows.size(), 100u);
    // The first query still has rows pending, so this shows a second statement running on the same
    // connection.
    auto second = session->execute("SELECT COUNT(*) FROM " + table, {}, 100, {});
    must(second);
    EXPECT_FALSE(second->more_rows);
    EXPECT_EQ(second->rows.cell(0, 0).data, "300");
    EXPECT_EQ(ctl().open_handles("stmt"), 1);  // the count's statement freed with its only result
    CellTable rest(1);
    // kAllRows fetches the other 200 rows, N = 100 to 299, so row 199 of rest holds "299"; a true
    // result means the first set is used up.
    auto ended = session->read(*first->query, rest, BlockFetcher::kAllRows, {});
    ASSERT_TRUE(ended && *ended);
    ASSERT_EQ(rest.size(), 200u);
    EXPECT_EQ(rest.cell(199, 0).data, "299");
    // next_result moves to the second set and returns its column list, here the single column B.
    auto next = session->next_result(*first->query, {});
    ASSERT_TRUE(next) << format_engine_error(next.error());
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].name, "B");
    CellTable b(1);
    ASSERT_TRUE(session->read(*first->query, b, 10, {}));
    EXPECT_EQ(b.cell(0, 0).data, "x");
    // After the last set, next_result gives an empty list and the query closes, which frees its
    // statement handle.
    auto none = session->next_result(*first->query, {});
    ASSERT_TRUE(none && none->empty());
    EXPECT_FALSE(first->query->open());
    EXPECT_EQ(ctl().open_handles("stmt"), 0);
}

TEST_F(DbapiSessionTest, ExecuteManyWritesMultiRowStatementsOrRowByRow) {
    auto session = open_session();
    ASSERT_TRUE(session);
    const std::string table = filled(*session, 2500);
    const std::string log = ctl().call_log();
    // 2,500 rows split into statements of 1,000, 1,000 and 500: three SQLExecute calls.
    EXPECT_EQ(calls_of(log, "SQLExecute"), 3) << "2,500 rows in statements of 1,000";
    BulkRows updates = {{ParamValue::integer(1)}, {ParamValue::integer(2)}, {ParamValue::integer(9999)}};
    // An UPDATE is not a multi-row insert, so the rows run one at a time. N = 1 and N = 2 each
    // match one row and 9999 matches none, so the total is 2.
    auto updated = session->execute_many("UPDATE " + table + " SET N = N WHERE N = ?", updates, 1000, {});
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, 2);
    // An empty row list writes nothing and still succeeds, with a count of 0.
    auto none = session->execute_many("INSERT INTO " + table + " VALUES (?)", {}, 1000, {});
    ASSERT_TRUE(none && *none == 0);
}

TEST_F(DbapiSessionTest, AProcedureGivesItsSetsThenItsOutValues) {
    auto session = open_session();
    ASSERT_TRUE(session);
    const std::string proc = unique("TWICE");
    must(session->execute(
        "CREATE PROCEDURE PLIB." + proc +
            " (IN A INTEGER, OUT B INTEGER) BEGIN SELECT :A AS V; SELECT 2 AS W; SET B = A * 2 END",
        {}, 10, {}));
    // The two parameter descriptions read here are passed back to call together with the values.
    auto params = session->procedure_params("PLIB", proc, {});
    ASSERT_TRUE(params) << format_engine_error(params.error());
    ASSERT_EQ(params->size(), 2u);
    // The OUT parameter B has no input value, so it gets nullopt; only A = 21 is sent.
    std::vector<OptionalParam> values = {ParamValue::integer(21), std::nullopt};
    auto called = session->call("PLIB", proc, *params, values, 10, {});
    ASSERT_TRUE(called) << format_engine_error(called.error());
    ASSERT_EQ(called->sets.size(), 2u);
    EXPECT_EQ(called->sets[0].rows.cell(0, 0).data, "21");
    EXPECT_EQ(called->sets[1].columns[0].name, "W");
    ASSERT_EQ(called->out_values.size(), 1u);
    // Positions count from zero, so 1 is B, the second parameter, and it holds 21 * 2 = 42.
    EXPECT_EQ(called->out_values[0].position, 1u);
    EXPECT_EQ(called->out_values[0].value.as_text(), "42");
}

TEST_F(DbapiSessionTest, ATimeLimitCancelsTheStatementAndTheSessionGoesOn) {
    auto session = open_session();
    ASSERT_TRUE(session);
    // Every statement whose text contains NAP_DBAPI is held for 20 s, far past the 0.2 s limit.
    ctl().script("delay ms=20000 match=NAP_DBAPI times=always");
    const CallLimit limit = make_call_limit("execute", 0.2, false);
    auto slow = session->execute("SELECT 1 AS NAP_DBAPI", {}, 10, limit);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), EngineError::Kind::CallTimeout);
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the call's label and the limit.
    EXPECT_EQ(format_engine_error(slow.error()).rfind("execute: tiempo limite de 0.2 s agotado", 0), 0u);
    // After the cancel, the same session still runs statements.
    auto after = session->execute("SELECT 5", {}, 10, {});
    must(after);
    EXPECT_EQ(after->rows.cell(0, 0).data, "5");
}

TEST_F(DbapiSessionTest, CloseFreesOpenStatementsBeforeItDisconnects) {
    auto session = open_session();
    ASSERT_TRUE(session);
    const std::string table = filled(*session, 50);
    auto open = session->execute("SELECT N FROM " + table, {}, 10, {});
    must(open);
    EXPECT_EQ(ctl().open_handles("stmt"), 1);
    // close is called twice; the checks below must hold after the second call as well.
    session->close();
    session->close();
    EXPECT_FALSE(open->query->open());
    EXPECT_EQ(ctl().open_handles("stmt"), 0);
    EXPECT_EQ(ctl().open_handles("connected"), 0);
    // Once the session is closed, execute fails with an Interface error and a read on the closed
    // query fails too.
    auto refused = session->execute("SELECT 1", {}, 10, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Interface);
    CellTable rows(1);
    EXPECT_FALSE(session->read(*open->query, rows, 10, {}));
}

}  // namespace
}  // namespace kestrune
