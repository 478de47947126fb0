// Connections and statements through the real driver manager and the stand-in
// Db2 for i driver: what reaches the driver (call log), and what comes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/utf16.h"
#include "core/block_rows.h"
#include "core/connection.h"
#include "core/row_cursor.h"
#include "core/statement.h"
#include "driver_fixture.h"

namespace kestrune {
namespace {

// This runs through the real driver manager, so the call log may show either the wide or the
// narrow SetConnectAttr name. Both are counted.
TEST_F(DriverBacked, LoginTimeoutIsSentOnlyWhenSetAndBeforeTheConnect) {
    for (uint32_t timeout : {0u, 7u}) {
        SCOPED_TRACE(timeout);
        ctl().clear_log();
        {
            auto conn = open_connection(kConnectionString, timeout);
            ASSERT_TRUE(conn) << format_engine_error(conn.error());
        }
        const std::string log = ctl().call_log();
        const int attr_calls = calls_of(log, "SQLSetConnectAttrW") + calls_of(log, "SQLSetConnectAttr");
        if (timeout == 0) {
            EXPECT_EQ(attr_calls, 0) << log;
        } else {
            EXPECT_EQ(attr_calls, 1) << log;
            const auto attr = log.find("SQLSetConnectAttrW");
            EXPECT_NE(log.find("attr=103 value=7", attr), std::string::npos) << log;
            // The attribute must appear in the log before SQLDriverConnectW, so the timeout
            // applies to the connect itself.
            EXPECT_LT(attr, log.find("SQLDriverConnectW")) << log;
        }
    }
}

TEST_F(DriverBacked, ConnectOutcomes) {
    const struct {
        const char* what;
        const char* script;  // nullptr: none
        std::string connection_string;
        bool ok;
        const char* text;  // text form of the error
    } cases[] = {
        {"success with info is usable", "info on=connect", kConnectionString, true, ""},
        {"no diagnostic left", "nodiag on=connect", kConnectionString, false,
         "error de consulta [HY000]: el driver ODBC no dejo diagnostico para este error"},
        {"wrong password", nullptr,
         "DRIVER={IBM i Access ODBC Driver};SYSTEM=TESTSYS;UID=TESTUSER;PWD=wrong;", false,
         "error de consulta [28000]"},
        {"unknown system", nullptr,
         "DRIVER={IBM i Access ODBC Driver};SYSTEM=NOWHERE;UID=TESTUSER;PWD=TESTPWD;", false,
         "error de consulta [08001]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctl().reset();
        ctl().configure("users", "TESTUSER:TESTPWD");
        ctl().configure("systems", "TESTSYS");
        if (c.script) ctl().script(c.script);
        auto conn = open_connection(c.connection_string, 0);
        // The error text is printed only on a mismatch where a failure exists.
        ASSERT_EQ(conn.ok(), c.ok) << (conn ? "" : format_engine_error(conn.error()));
        if (c.ok) {
            // A successful connection is shown to be usable by running a one-row query on it.
            auto one = query_all_rows(conn->handle(), "SELECT 1", {});
            ASSERT_TRUE(one) << format_engine_error(one.error());
            EXPECT_EQ(one->rows.size(), 1u);
        } else {
            // rfind with position 0 is a prefix test: only the category and SQLSTATE are fixed,
            // and the driver's message after them is free.
            EXPECT_EQ(format_engine_error(conn.error()).rfind(c.text, 0), 0u)
                << format_engine_error(conn.error());
            // The "dbc" count covers handles left allocated, so a failed connect must free its own
            // handle even though no connection was made.
            EXPECT_EQ(ctl().open_handles("dbc"), 0);  // a failed connect frees its handle
        }
    }
}

// The "connected" count tracks live connections. Each script changes what the driver answers when
// asked whether the connection is dead.
TEST_F(DriverBacked, ReleaseDisconnectsAndDeadIsReported) {
    auto conn = connect();
    EXPECT_EQ(ctl().open_handles("connected"), 1);
    EXPECT_FALSE(connection_reported_dead(conn.handle()));
    ctl().script("dead conn=all");
    EXPECT_TRUE(connection_reported_dead(conn.handle()));
    ctl().script("alive conn=all");
    EXPECT_FALSE(connection_reported_dead(conn.handle()));
    ctl().script("fail on=SQLGetConnectAttrW");
    EXPECT_FALSE(connection_reported_dead(conn.handle()));  // a failed read counts as alive
    // Assigning a default PooledConnection releases the one held, which must disconnect it.
    conn = PooledConnection();
    EXPECT_EQ(ctl().open_handles("connected"), 0);
}

TEST_F(DriverBacked, ParametersAreBoundWithTheirTypesAndRoundTrip) {
    auto conn = connect();
    const std::string t = unique("PARAMS");
    run(conn, "CREATE TABLE " + t +
                  " (TXT VARCHAR(40), BIG BIGINT, DBL DOUBLE, BIN VARBINARY(10), NUL VARCHAR(5))");
    // The log is cleared after CREATE TABLE, so it holds only the insert's parameter bindings.
    ctl().clear_log();
    run(conn, "INSERT INTO " + t + " VALUES (?, ?, ?, ?, ?)",
        {ParamValue::text("a\xc3\xb1"
                          "b\xf0\x9f\x98\x80"),
         ParamValue::integer(-9007199254740993LL), ParamValue::real(0.1), ParamValue::bytes({0, 0xFF, 'A'}),
         ParamValue::null()});
    const std::string log = ctl().call_log();
    // Each expected line fixes the C type, SQL type, size and buffer length of one parameter. For
    // text, size counts UTF-16 units and buflen counts bytes, two per unit (5 and 10). The null
    // parameter binds as text with indicator -1.
    for (const char* line : {"param=1 io=1 ctype=-8 sqltype=12 size=5 digits=0 buflen=10",
                             "param=2 io=1 ctype=-25 sqltype=-5 size=20 digits=0 buflen=8",
                             "param=3 io=1 ctype=8 sqltype=8 size=15 digits=0 buflen=8",
                             "param=4 io=1 ctype=-2 sqltype=-3 size=3 digits=0 buflen=3",
                             "param=5 io=1 ctype=-8 sqltype=12 size=1 digits=0 buflen=0 value=null ind=-1"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    auto rows = query_all_rows(conn.handle(), "SELECT TXT, BIG, DBL, BIN, NUL FROM " + t, {});
    ASSERT_TRUE(rows) << format_engine_error(rows.error());
    ASSERT_EQ(rows->rows.size(), 1u);
    const CellRow& r = rows->rows[0];
    EXPECT_EQ(r[0], CellValue::text("a\xc3\xb1"
                                    "b\xf0\x9f\x98\x80"));
    // The BIGINT value lies below -2^53, where a double could not hold it exactly. It comes back
    // as text, so no digit is lost, and the double likewise reads back as the text "0.1".
    EXPECT_EQ(r[1], CellValue::text("-9007199254740993"));
    EXPECT_EQ(r[2], CellValue::text("0.1"));
    EXPECT_EQ(r[3], CellValue::bytes({0, 0xFF, 'A'}));
    EXPECT_EQ(r[4], CellValue::null());
    EXPECT_EQ(column_names(rows->columns), (std::vector<std::string>{"TXT", "BIG", "DBL", "BIN", "NUL"}));
    // The column is still described as an integer even though its cells arrive as text.
    EXPECT_EQ(value_kind_of(rows->columns[1].data_type), ValueKind::Integer);
}

// Row 1 has values larger than any single piece the reader takes. Row 2 holds empty values that
// must stay distinct from row 3's nulls.
TEST_F(DriverBacked, LongValuesEmptyValuesAndNulls) {
    auto conn = connect();
    const std::string t = unique("LONGS");
    run(conn, "CREATE TABLE " + t + " (ID INTEGER, V CLOB(1M), W VARCHAR(20000), B BLOB(1M))");
    std::string text10000;
    for (int i = 0; i < 2500; ++i) text10000 += "ab\xc3\xa9\xf0\x9f\x98\x80";  // 4 characters, 5 units
    const std::string text4095(4095, 'x');                                     // exactly one full wide piece
    Bytes bin20000(20000);
    // i * 7 wraps through every byte value, including zeros, so a piece joined in the wrong place
    // or order would change the data.
    for (std::size_t i = 0; i < bin20000.size(); ++i) bin20000[i] = static_cast<uint8_t>(i * 7);
    const struct {
        int id;
        ParamValue v, w, b;
    } rows[] = {
        {1, ParamValue::text(text10000), ParamValue::text(text4095), ParamValue::bytes(bin20000)},
        {2, ParamValue::text(""), ParamValue::text(""), ParamValue::bytes({})},
        {3, ParamValue::null(), ParamValue::null(), ParamValue::null()},
    };
    for (const auto& r : rows) {
        run(conn, "INSERT INTO " + t + " VALUES (?, ?, ?, ?)", {ParamValue::integer(r.id), r.v, r.w, r.b});
    }
    // ORDER BY ID fixes the row order, so rows can be compared by index.
    auto result = query_all_rows(conn.handle(), "SELECT V, W, B FROM " + t + " ORDER BY ID", {});
    ASSERT_TRUE(result) << format_engine_error(result.error());
    ASSERT_EQ(result->rows.size(), 3u);
    const std::vector<CellRow> expected = {
        {CellValue::text(text10000), CellValue::text(text4095), CellValue::bytes(bin20000)},
        {CellValue::text(""), CellValue::text(""), CellValue::bytes({})},
        {CellValue::null(), CellValue::null(), CellValue::null()},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(result->rows[i], expected[i]) << i;
}

// The counts come from execute_statement. An update that matches nothing (SQL_NO_DATA) gives 0, a
// delete that matches nothing gives 0, and CREATE INDEX, which has no row count, gives -1.
TEST_F(DriverBacked, RowCounts) {
    auto conn = connect();
    const std::string t = unique("COUNTS");
    run(conn, "CREATE TABLE " + t + " (N INTEGER)");
    const struct {
        std::string sql;
        int64_t count;
    } cases[] = {
        {"INSERT INTO " + t + " VALUES (1), (2), (3)", 3}, {"UPDATE " + t + " SET N = N + 10 WHERE N > 1", 2},
        {"UPDATE " + t + " SET N = 0 WHERE N = 99", 0},  // SQL_NO_DATA
        {"DELETE FROM " + t + " WHERE N = 99", 0},         {"CREATE INDEX " + t + "_I ON " + t + " (N)", -1},
    };
    for (const auto& c : cases) {
        auto n = execute_statement(conn.handle(), c.sql, {});
        ASSERT_TRUE(n) << c.sql << ": " << format_engine_error(n.error());
        EXPECT_EQ(*n, c.count) << c.sql;
    }
}

TEST_F(DriverBacked, FailingStatementsFreeTheirHandles) {
    auto conn = connect();
    const std::string t = unique("FAILS");
    run(conn, "CREATE TABLE " + t + " (N INTEGER)");
    run(conn, "INSERT INTO " + t + " VALUES (1), (2)");

    // A failing statement still carries the driver's SQLSTATE and native code, and its statement
    // handle is freed before the error returns.
    auto missing = execute_statement(conn.handle(), "SELECT * FROM NO_SUCH_TABLE", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sqlstate(), "42704");
    EXPECT_EQ(missing.error().native_error(), -204);
    EXPECT_EQ(ctl().open_handles("stmt"), 0);

    // Each script makes one ODBC step fail: a fetch (with skip=1), a data read, the column count,
    // or a parameter bind. Both the all-rows path and the cursor path must leave no statement
    // handle open.
    const char* scripts[] = {"fail on=SQLFetch state=58004 skip=1", "fail on=SQLGetData state=22018",
                             "fail on=SQLNumResultCols", "fail on=SQLBindParameter"};
    const std::vector<ParamValue> zero = {ParamValue::integer(0)};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        ctl().script(script);
        auto r = query_all_rows(conn.handle(), "SELECT N FROM " + t + " WHERE N > ?", zero);
        EXPECT_FALSE(r);
        EXPECT_EQ(ctl().open_handles("stmt"), 0);
        auto cursor = open_cursor(conn.handle(), "SELECT N FROM " + t + " WHERE N > ?", zero);
        // Depending on which step fails, the cursor either fails to open or fails on its first
        // batch. Either way, dropping it must free its handle.
        if (cursor) {
            auto batch = fetch_batch(*cursor, 10);
            (void)batch;
            drop_row_cursor(std::move(*cursor));
        }
        EXPECT_EQ(ctl().open_handles("stmt"), 0);
    }
}

TEST_F(DriverBacked, CursorReadsInBatches) {
    auto conn = connect();
    const std::string t = unique("BATCH");
    run(conn, "CREATE TABLE " + t + " (N INTEGER)");
    run(conn, "INSERT INTO " + t + " VALUES (1), (2), (3), (4), (5)");
    // The open cursor keeps one statement handle until it is dropped.
    auto cursor = open_cursor(conn.handle(), "SELECT N FROM " + t + " ORDER BY N", {});
    ASSERT_TRUE(cursor) << format_engine_error(cursor.error());
    EXPECT_EQ(ctl().open_handles("stmt"), 1);
    std::vector<std::size_t> sizes;
    for (;;) {
        // Five rows read two at a time give batches of 2, 2 and 1. An empty batch marks the end,
        // after which finished() is true.
        auto batch = fetch_batch(*cursor, 2);
        ASSERT_TRUE(batch) << format_engine_error(batch.error());
        if (batch->empty()) break;
        sizes.push_back(batch->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_TRUE(cursor->finished());
    drop_row_cursor(std::move(*cursor));
    EXPECT_EQ(ctl().open_handles("stmt"), 0);
}

// A read of the rest (kAllRows) that starts inside a rowset a block read
// left half taken reads to the end, not nothing.
TEST_F(DriverBacked, BlockRowsReadTheRestAfterAPartOfARowset) {
    auto conn = connect();
    const std::string t = unique("REST");
    run(conn, "CREATE TABLE " + t + " (N INTEGER)");
    std::string values;
    for (int n = 0; n < 300; ++n) values += (n ? ",(" : "(") + std::to_string(n) + ")";
    run(conn, "INSERT INTO " + t + " VALUES " + values);
    // run_statement keeps the executed statement, and describe_columns supplies the column list
    // BlockRows needs to read it.
    auto ran = run_statement(conn.handle(), "SELECT N FROM " + t + " ORDER BY N", {});
    ASSERT_TRUE(ran) << format_engine_error(ran.error());
    auto columns = describe_columns(ran->statement.get());
    ASSERT_TRUE(columns) << format_engine_error(columns.error());
    BlockRows rows(conn.handle(), ran->statement.get(), *columns);
    CellTable table(1);
    // Reads of 100 and 7 rows leave 107 rows taken, part of the way through a rowset, and neither
    // read reports the end.
    for (uint64_t part : {100u, 7u}) {
        auto ended = rows.read_into(table, part);
        ASSERT_TRUE(ended) << format_engine_error(ended.error());
        EXPECT_FALSE(*ended);
    }
    // kAllRows must then fetch the remaining 193 rows and report the end.
    auto ended = rows.read_into(table, BlockFetcher::kAllRows);
    ASSERT_TRUE(ended) << format_engine_error(ended.error());
    EXPECT_TRUE(*ended);
    ASSERT_EQ(table.size(), 300u);
    // Every value is checked in order, so a row skipped or repeated at the boundary would show.
    for (std::size_t n = 0; n < table.size(); ++n) EXPECT_EQ(table.cell(n, 0).data, std::to_string(n));
}

}  // namespace
}  // namespace kestrune
