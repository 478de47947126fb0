// Reading results: rows come from SQLite as the application fetches them, Db2's row-limiting
// clauses, and block fetch into bound column arrays.
#include <chrono>
#include <cstring>
#include <thread>

#include "odbc_client.h"

using namespace kdrv_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

class FetchTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(conn.connect(conn_string()), SQL_SUCCESS);
    }
    void run(const std::string& sql, const Connection& on) {
        Statement s(on);
        SQLRETURN rc = s.exec(sql);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) ADD_FAILURE() << sql << ": " << s.state();
    }
    void run(const std::string& sql) { run(sql, conn); }
    // A table N holding 1..rows.
    std::string numbers(int rows) {
        std::string t = unique("NUMS");
        run("CREATE TABLE " + t + " (N INTEGER, NAME VARCHAR(10))");
        run("INSERT INTO " + t +
            " WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C WHERE X < " +
            std::to_string(rows) + ") SELECT X, 'n' || X FROM C");
        return t;
    }
    Connection conn;
};

// A result is not read whole when it is executed: an endless one opens, gives the rows
// asked for, and closes.
TEST_F(FetchTest, RowsAreReadAsTheyAreFetched) {
    Statement s(conn);
    ASSERT_EQ(s.exec("WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C) SELECT X FROM C"),
              SQL_SUCCESS);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
        EXPECT_EQ(s.text(1), std::to_string(n));
    }
    EXPECT_EQ(SQLFreeStmt(s.handle(), SQL_CLOSE), SQL_SUCCESS);
}

// An error in the first row fails the execution; one further on fails the fetch that
// reaches it, after the rows before it, and the result ends there.
TEST_F(FetchTest, AFailingRowFailsTheFetchThatReachesIt) {
    std::string t = numbers(5);
    auto failing_at = [&](int row) {
        return "SELECT N FROM " + t + " WHERE N <> " + std::to_string(row) +
               " OR KDRV_RAISE('22012', -802, 'SQL0802 - Division by zero.')";  // in rowid order, no sort
                                                                                // first
    };
    Statement first(conn);
    EXPECT_EQ(first.exec(failing_at(1)), SQL_ERROR);
    EXPECT_EQ(first.state(), "22012");

    Statement later(conn);
    ASSERT_EQ(later.exec(failing_at(3)), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(later.handle()), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(later.handle()), SQL_SUCCESS);
    EXPECT_EQ(later.text(1), "2");
    EXPECT_EQ(SQLFetch(later.handle()), SQL_ERROR);
    EXPECT_EQ(later.state(), "22012");
    EXPECT_EQ(SQLFetch(later.handle()), SQL_NO_DATA);
}

// An unfinished result on one connection: other connections write and read beside it (WAL),
// the result keeps the rows of the moment it was executed, and its own connection writes
// too, also after another connection's commit has made its snapshot stale.
TEST_F(FetchTest, AnOpenResultLetsEveryoneWrite) {
    std::string t = numbers(300);
    Statement open(conn);
    ASSERT_EQ(open.exec("SELECT N FROM " + t + " ORDER BY N"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(open.handle()), SQL_SUCCESS);

    Connection other;
    ASSERT_EQ(other.connect(conn_string()), SQL_SUCCESS);
    run("INSERT INTO " + t + " VALUES (1000, 'other')", other);
    run("UPDATE " + t + " SET NAME = 'mine' WHERE N = 1", conn);  // the snapshot is stale by now
    run("MERGE INTO " + t + " AS T USING (VALUES (2, 'merged')) AS S(N, NAME) ON (T.N = S.N) " +
            "WHEN MATCHED THEN UPDATE SET T.NAME = S.NAME WHEN NOT MATCHED THEN INSERT (N, NAME) VALUES "
            "(S.N, S.NAME)",
        conn);
    Statement seen(other);
    ASSERT_EQ(seen.exec("SELECT COUNT(*), MAX(N), MIN(NAME) FROM " + t), SQL_SUCCESS);
    EXPECT_EQ(seen.rows(), (Rows{{"301", "1000", "merged"}}));

    int rest = 0;
    while (SQLFetch(open.handle()) == SQL_SUCCESS) ++rest;
    EXPECT_EQ(rest, 299);  // the rows as they were when it was executed
}

// Several results of one text: each query's rows are read when the application reaches it.
TEST_F(FetchTest, SeveralResultsReadInTurn) {
    std::string t = numbers(3);
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT N FROM " + t + " ORDER BY N; UPDATE " + t + " SET N = N * 10; SELECT N FROM " +
                     t + " ORDER BY N"),
              SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);  // one row of the first, the rest left unread
    ASSERT_EQ(SQLMoreResults(s.handle()), SQL_SUCCESS);
    ASSERT_EQ(SQLMoreResults(s.handle()), SQL_SUCCESS);
    EXPECT_EQ(s.rows(), (Rows{{"10"}, {"20"}, {"30"}}));
}

// SQLCancel from another thread stops a fetch that SQLite is still computing.
TEST_F(FetchTest, CancelStopsALongFetch) {
    std::string t = numbers(1);
    Statement s(conn);
    // the first row comes at once; the second only after a long count
    ASSERT_EQ(
        s.exec("SELECT 1 UNION ALL SELECT (WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C) "
               "SELECT COUNT(*) FROM C)"),
        SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SQLCancel(s.handle());
    });
    EXPECT_EQ(SQLFetch(s.handle()), SQL_ERROR);
    canceller.join();
    EXPECT_EQ(s.state(), "HY008");
}

TEST_F(FetchTest, Db2RowLimitsReadAsSQLiteLimits) {
    std::string t = numbers(6);
    struct Case {
        std::string tail;  // after SELECT N FROM t
        Rows rows;
        std::vector<long long> params = {};
    } cases[] = {
        {"ORDER BY N FETCH FIRST 2 ROWS ONLY", {{"1"}, {"2"}}},
        {"ORDER BY N FETCH FIRST ROW ONLY", {{"1"}}},
        {"ORDER BY N fetch next 3 row only", {{"1"}, {"2"}, {"3"}}},
        {"ORDER BY N OFFSET 4 ROWS", {{"5"}, {"6"}}},
        {"ORDER BY N OFFSET 1 ROW FETCH FIRST 2 ROWS ONLY", {{"2"}, {"3"}}},
        {"ORDER BY N OFFSET ? ROWS FETCH FIRST ? ROWS ONLY", {{"4"}, {"5"}}, {3, 2}},
        {"WHERE N > ? ORDER BY N FETCH FIRST ? ROWS ONLY", {{"3"}}, {2, 1}},
        {"WHERE N IN (SELECT N FROM " + t + " ORDER BY N DESC FETCH FIRST 2 ROWS ONLY) ORDER BY N",
         {{"5"}, {"6"}}},
        {"WHERE NAME <> 'FETCH FIRST 2 ROWS ONLY' /* OFFSET 1 ROWS */ ORDER BY N LIMIT 1 OFFSET 5", {{"6"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tail);
        Statement s(conn);
        std::vector<long long> values = k.params;
        std::vector<SQLLEN> lengths(values.size(), 8);
        for (size_t i = 0; i < values.size(); ++i)
            SQLBindParameter(s.handle(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_SBIGINT,
                             SQL_BIGINT, 19, 0, &values[i], 8, &lengths[i]);
        ASSERT_EQ(s.exec("SELECT N FROM " + t + " " + k.tail), SQL_SUCCESS) << s.state();
        EXPECT_EQ(s.rows(), k.rows);
    }
}

// Column-wise binding: SQLFetch fills up to SQL_ATTR_ROW_ARRAY_SIZE rows of every bound
// column, says how many and how each went, and ends with SQL_NO_DATA.
TEST_F(FetchTest, BlockFetchIntoBoundColumnArrays) {
    std::string t = unique("BLOCK");
    run("CREATE TABLE " + t + " (N INTEGER, NAME VARCHAR(10), AMOUNT DECIMAL(7, 2), DAY DATE, TS TIMESTAMP)");
    run("INSERT INTO " + t +
        " VALUES (1, 'one is lon', 1.50, '2024-03-07', '2024-03-07 09:05:00.001500'), "
        "(2, NULL, NULL, NULL, NULL), (3, 'three', -2, '2024-12-31', '2024-12-31-23.59.59.999999'), "
        "(4, 'four', 4, '2024-01-01', NULL), (5, 'five', 5, '2024-01-02', NULL)");
    Statement s(conn);
    auto h = s.handle();
    constexpr SQLULEN kRows = 3;
    SQLULEN fetched = 99;
    SQLUSMALLINT status[kRows];
    int32_t n[kRows];
    SQLLEN n_ind[kRows];
    char16_t name[kRows][6];  // five characters and the terminator
    SQLLEN name_ind[kRows];
    double amount[kRows];
    SQLLEN amount_ind[kRows];
    SQL_DATE_STRUCT day[kRows];
    SQLLEN day_ind[kRows];
    SQL_TIMESTAMP_STRUCT ts[kRows];
    SQLLEN ts_ind[kRows];
    ASSERT_EQ(SQLSetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(h, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(h, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(h, 1, SQL_C_SLONG, n, 0, n_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(h, 2, SQL_C_WCHAR, name, sizeof name[0], name_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(h, 3, SQL_C_DOUBLE, amount, 0, amount_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(h, 4, SQL_C_TYPE_DATE, day, 0, day_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(h, 5, SQL_C_TYPE_TIMESTAMP, ts, 0, ts_ind), SQL_SUCCESS);
    ASSERT_EQ(s.exec("SELECT N, NAME, AMOUNT, DAY, TS FROM " + t + " ORDER BY N"), SQL_SUCCESS);

    ASSERT_EQ(SQLFetch(h), SQL_SUCCESS_WITH_INFO);  // 'one is lon' does not fit
    EXPECT_EQ(s.state(), "01004");
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ((std::vector<int>{status[0], status[1], status[2]}),
              (std::vector<int>{SQL_ROW_SUCCESS_WITH_INFO, SQL_ROW_SUCCESS, SQL_ROW_SUCCESS}));
    EXPECT_EQ((std::vector<int32_t>{n[0], n[1], n[2]}), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(std::u16string(name[0]), u"one i");
    EXPECT_EQ(name_ind[0], 20);  // the whole value's length in bytes
    EXPECT_EQ(name_ind[1], SQL_NULL_DATA);
    EXPECT_EQ(std::u16string(name[2]), u"three");
    EXPECT_EQ(name_ind[2], 10);
    EXPECT_EQ(amount[0], 1.5);
    EXPECT_EQ(amount_ind[1], SQL_NULL_DATA);
    EXPECT_EQ(amount[2], -2.0);
    EXPECT_EQ(
        (std::vector<int>{day[0].year, day[0].month, day[0].day, day[2].year, day[2].month, day[2].day}),
        (std::vector<int>{2024, 3, 7, 2024, 12, 31}));
    EXPECT_EQ(ts[0].fraction, 1500000u);
    EXPECT_EQ((std::vector<int>{ts[2].hour, ts[2].minute, ts[2].second}), (std::vector<int>{23, 59, 59}));
    EXPECT_EQ(ts[2].fraction, 999999000u);

    SQLWCHAR buf[8];
    SQLLEN ind = 0;
    EXPECT_EQ(SQLGetData(h, 1, SQL_C_WCHAR, buf, sizeof buf, &ind), SQL_ERROR);  // a rowset of three rows
    EXPECT_EQ(s.state(), "HYC00");

    ASSERT_EQ(SQLFetch(h), SQL_SUCCESS);  // the last two rows
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ((std::vector<int>{status[0], status[1], status[2]}),
              (std::vector<int>{SQL_ROW_SUCCESS, SQL_ROW_SUCCESS, SQL_ROW_NOROW}));
    EXPECT_EQ((std::vector<int32_t>{n[0], n[1]}), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(ts_ind[1], SQL_NULL_DATA);
    EXPECT_EQ(SQLFetch(h), SQL_NO_DATA);
    EXPECT_EQ(fetched, 0u);

    // a rowset of one row is read with SQLGetData as well
    Statement one(conn);
    SQLULEN one_fetched = 0;
    int64_t key = 0;
    SQLLEN key_ind = 0;
    SQLSetStmtAttrW(one.handle(), SQL_ATTR_ROWS_FETCHED_PTR, &one_fetched, 0);
    ASSERT_EQ(SQLBindCol(one.handle(), 1, SQL_C_SBIGINT, &key, 0, &key_ind), SQL_SUCCESS);
    ASSERT_EQ(one.exec("SELECT N, NAME FROM " + t + " WHERE N = 5"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(one.handle()), SQL_SUCCESS);
    EXPECT_EQ(one_fetched, 1u);
    EXPECT_EQ(key, 5);
    EXPECT_EQ(one.text(2), "five");
}

// A failure in the middle of a rowset: the rows before it arrive, the failure with the
// next fetch; a value that does not convert marks its row; what column-wise binding does
// not cover is refused.
TEST_F(FetchTest, BlockFetchFailuresAndRefusals) {
    std::string t = unique("BLOCKERR");
    run("CREATE TABLE " + t + " (N INTEGER, V VARCHAR(10))");
    run("INSERT INTO " + t + " VALUES (1, '10'), (2, 'x'), (3, '30'), (4, '40')");
    Statement s(conn);
    auto h = s.handle();
    SQLULEN fetched = 0;
    SQLUSMALLINT status[4];
    int64_t v[4];
    SQLLEN v_ind[4];
    SQLSetStmtAttrW(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(4), 0);
    SQLSetStmtAttrW(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLSetStmtAttrW(h, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    ASSERT_EQ(SQLBindCol(h, 2, SQL_C_SBIGINT, v, 0, v_ind), SQL_SUCCESS);
    ASSERT_EQ(
        s.exec(
            "SELECT N, V FROM " + t +
            " WHERE N < 4 OR KDRV_RAISE('57014', -952, 'SQL0952 - Processing of the SQL statement ended.')"),
        SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(h), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ((std::vector<int>{status[0], status[1], status[2], status[3]}),
              (std::vector<int>{SQL_ROW_SUCCESS, SQL_ROW_ERROR, SQL_ROW_SUCCESS, SQL_ROW_NOROW}));
    EXPECT_EQ(s.state(), "22018");
    EXPECT_EQ((std::vector<int64_t>{v[0], v[2]}), (std::vector<int64_t>{10, 30}));
    EXPECT_EQ(SQLFetch(h), SQL_ERROR);
    EXPECT_EQ(s.state(), "57014");
    EXPECT_EQ(SQLFetch(h), SQL_NO_DATA);

    // a one-row rowset whose value does not convert fails the fetch itself
    Statement single(conn);
    int64_t one = 0;
    SQLLEN one_ind = 0;
    SQLBindCol(single.handle(), 1, SQL_C_SBIGINT, &one, 0, &one_ind);
    ASSERT_EQ(single.exec("SELECT V FROM " + t + " WHERE N = 2"), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(single.handle()), SQL_ERROR);
    EXPECT_EQ(single.state(), "22018");

    Statement refused(conn);
    EXPECT_EQ(SQLSetStmtAttrW(refused.handle(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(16), 0),
              SQL_ERROR);
    EXPECT_EQ(refused.state(), "HYC00");
    EXPECT_EQ(SQLBindCol(refused.handle(), 1, 12345, v, 8, v_ind), SQL_ERROR);
    EXPECT_EQ(refused.state(), "HY003");
    SQLBindCol(refused.handle(), 3, SQL_C_SBIGINT, v, 0, v_ind);
    ASSERT_EQ(refused.exec("SELECT N, V FROM " + t), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(refused.handle()), SQL_ERROR);  // there is no third column
    EXPECT_EQ(refused.state(), "07009");
}

}  // namespace
