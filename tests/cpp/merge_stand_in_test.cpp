// The generated MERGE and plain INSERT run on the stand-in driver: matched
// rows updated, the others inserted, counts as Db2 reports them, and a
// failing MERGE leaves nothing behind.
#include <gtest/gtest.h>

#include "stand_in_fixture.h"
#include "tablesync/write_statements.h"

namespace kestrune {
namespace {

// Adds nothing to testing::StandIn; connect, run, rows and library come from it.
class MergeOnStandIn : public testing::StandIn {};

// Turns a braced list into the vector the cases and execute_statement take.
std::vector<ParamValue> values(std::initializer_list<ParamValue> list) { return list; }

// Each case's count is what Db2 reports: in the first, row 1 updated plus row 3 inserted gives 2.
// In the second, (1, otro) matches no row and is inserted, while (2, dos) matches and changes
// nothing, so 1.
TEST_F(MergeOnStandIn, UpdatesMatchedRowsAndInsertsTheOthers) {
    PooledConnection c = connect();
    const struct {
        const char* what;
        std::vector<std::string> key;
        std::vector<ParamValue> params;  // rows of (ID, NOMBRE)
        int64_t count;
        std::vector<std::vector<std::string>> table;
    } cases[] = {
        {"one matched (integer key given as text), one new",
         {"ID"},
         values({ParamValue::text("1"), ParamValue::text("uno bis"), ParamValue::integer(3),
                 ParamValue::text("tres")}),
         2,
         {{"1", "uno bis"}, {"2", "dos"}, {"3", "tres"}}},
        {"every column a key: matched rows stay, new ones are inserted",
         {"ID", "NOMBRE"},
         values({ParamValue::integer(1), ParamValue::text("otro"), ParamValue::integer(2),
                 ParamValue::text("dos")}),
         1,
         {{"1", "otro"}, {"1", "uno"}, {"2", "dos"}}},
        {"nothing to change answers no data, counted as 0",
         {"ID", "NOMBRE"},
         values({ParamValue::integer(2), ParamValue::text("dos")}),
         0,
         {{"1", "uno"}, {"2", "dos"}}},
    };
    // Each case gets its own table, C1, C2 and C3, so one case's writes never reach the next.
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string table = "C" + std::to_string(++n);
        run(c, {"CREATE TABLE {L}." + table + " (ID INTEGER, NOMBRE VARCHAR(20))",
                "INSERT INTO {L}." + table + " VALUES (1, 'uno'), (2, 'dos')"});
        // The second argument is the number of source rows: two values per row, so four parameters
        // give two rows.
        const std::string sql =
            build_merge_statement({library, table, tc.key, {"ID", "NOMBRE"}}, tc.params.size() / 2);
        auto count = execute_statement(c.handle(), sql, tc.params);
        ASSERT_TRUE(count) << format_engine_error(count.error());
        EXPECT_EQ(*count, tc.count);
        EXPECT_EQ(rows(c, "SELECT ID, NOMBRE FROM " + library + "." + table + " ORDER BY ID, NOMBRE"),
                  tc.table);
    }
}

// NOMBRE is NOT NULL, so the second source row, which is inserted with NULL, fails with 23502
// after row 1 was already updated; the table still reading (1, uno) shows the whole MERGE was
// undone.
TEST_F(MergeOnStandIn, AFailingMergeChangesNothing) {
    PooledConnection c = connect();
    run(c, {"CREATE TABLE {L}.T (ID INTEGER PRIMARY KEY, NOMBRE VARCHAR(20) NOT NULL)",
            "INSERT INTO {L}.T VALUES (1, 'uno')"});
    // The update of row 1 succeeds before the insert of the NULL fails.
    const std::string sql = build_merge_statement({library, "T", {"ID"}, {"ID", "NOMBRE"}}, 2);
    auto count = execute_statement(c.handle(), sql,
                                   values({ParamValue::integer(1), ParamValue::text("nuevo"),
                                           ParamValue::integer(2), ParamValue::null()}));
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().sqlstate(), "23502");
    EXPECT_EQ(rows(c, "SELECT ID, NOMBRE FROM " + library + ".T"),
              (std::vector<std::vector<std::string>>{{"1", "uno"}}));
}

// Two source rows with ID 1 both match the one target row, which is refused with 21506. T has no
// primary key here, so afterwards two new rows with ID 2 may both be inserted.
TEST_F(MergeOnStandIn, OneTargetRowUpdatedFromTwoSourceRowsIsRefused) {
    PooledConnection c = connect();
    run(c, {"CREATE TABLE {L}.T (ID INTEGER, NOMBRE VARCHAR(20))", "INSERT INTO {L}.T VALUES (1, 'uno')"});
    const std::string sql = build_merge_statement({library, "T", {"ID"}, {"ID", "NOMBRE"}}, 2);
    auto count = execute_statement(c.handle(), sql,
                                   values({ParamValue::integer(1), ParamValue::text("a"),
                                           ParamValue::integer(1), ParamValue::text("b")}));
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().sqlstate(), "21506");
    // Two source rows that match nothing are both inserted, as Db2 does.
    count = execute_statement(c.handle(), sql,
                              values({ParamValue::integer(2), ParamValue::text("a"), ParamValue::integer(2),
                                      ParamValue::text("b")}));
    ASSERT_TRUE(count) << format_engine_error(count.error());
    EXPECT_EQ(rows(c, "SELECT ID, NOMBRE FROM {L}.T ORDER BY ID, NOMBRE"),
              (std::vector<std::vector<std::string>>{{"1", "uno"}, {"2", "a"}, {"2", "b"}}));
}

// The three shapes are a table as source instead of VALUES, a MERGE with no WHEN clause, and a
// parameter in the ON condition; each is refused with 42601.
TEST_F(MergeOnStandIn, OtherShapesAreSyntaxErrors) {
    PooledConnection c = connect();
    run(c, {"CREATE TABLE {L}.T (ID INTEGER)"});
    for (std::string sql : {
             "MERGE INTO {L}.T AS t USING {L}.T AS s ON (t.ID = s.ID) WHEN NOT MATCHED THEN INSERT (ID) "
             "VALUES (s.ID)",
             "MERGE INTO {L}.T AS t USING (VALUES (1)) AS s(ID) ON (t.ID = s.ID)",
             "MERGE INTO {L}.T AS t USING (VALUES (?)) AS s(ID) ON (t.ID = ?) WHEN NOT MATCHED THEN INSERT "
             "(ID) "
             "VALUES (s.ID)",
         }) {
        // Puts the library's name where {L} stands.
        sql = in_library(sql);
        // Two integer parameters are passed to every shape, even to those with no markers, so the
        // syntax check is what fails.
        auto count =
            execute_statement(c.handle(), sql, values({ParamValue::integer(1), ParamValue::integer(1)}));
        ASSERT_FALSE(count) << sql;
        EXPECT_EQ(count.error().sqlstate(), "42601") << sql;
    }
}

}  // namespace
}  // namespace kestrune
