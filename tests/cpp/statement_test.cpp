// Statements and result cursors against the scripted fake: parameter binding,
// execution outcomes, reading values piece by piece, and batches.
#include "core/statement.h"

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "core/row_cursor.h"
#include "core/row_reader.h"
#include "fake_odbc.h"

namespace kestrune {
namespace {

std::string utf16_bytes(std::u16string_view units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

// Fixture for every test against the scripted fake: `state` is declared before `install`, so it is
// built first and is still alive while `install` exists. The destructor's check runs before either
// member is destroyed.
class StatementTest : public ::testing::Test {
protected:
    ~StatementTest() override {
        // Whatever happened, no statement handle is left behind.
        EXPECT_EQ(state.stmts_allocated, state.stmts_freed);
    }
    SQLHDBC dbc() const { return fake::kDbc; }

    // Scripted answers and a record of every call the fake received; tests set its fields before
    // calling the code under test and read them afterwards.
    fake::State state;
    fake::Install install{state};
};

// Pairs raw driver type codes with the kind each must map to, including codes the test expects to
// fall through to Text.
TEST(ValueKindOf, Table) {
    const struct {
        int16_t type;
        ValueKind kind;
    } cases[] = {
        {2, ValueKind::Decimal},    {3, ValueKind::Decimal},  {4, ValueKind::Integer},
        {5, ValueKind::Integer},    {-5, ValueKind::Integer}, {-6, ValueKind::Integer},
        {6, ValueKind::Float},      {7, ValueKind::Float},    {8, ValueKind::Float},
        {-7, ValueKind::Bit},       {91, ValueKind::Date},    {92, ValueKind::Time},
        {93, ValueKind::Timestamp}, {-1, ValueKind::Clob},    {-99, ValueKind::Clob},
        {31, ValueKind::Clob},      {32, ValueKind::Clob},    {-2, ValueKind::Binary},
        {-3, ValueKind::Binary},    {-4, ValueKind::Binary},  {30, ValueKind::Binary},
        {1, ValueKind::Text},       {12, ValueKind::Text},    {-8, ValueKind::Text},
        {-9, ValueKind::Text},      {-10, ValueKind::Text},   {9, ValueKind::Text},
        {10, ValueKind::Text},      {11, ValueKind::Text},    {0, ValueKind::Text},
    };
    // Streaming the code makes a failing row name the type that was mapped wrongly.
    for (const auto& c : cases) EXPECT_EQ(value_kind_of(c.type), c.kind) << c.type;
}

// Checks each parameter kind's bind arguments and the bytes its buffer holds when the statement
// runs. Null and empty text both get column size 1 and buffer length 0; a four-byte UTF-8
// character becomes a surrogate pair, so size 2 and 4 bytes.
TEST_F(StatementTest, EachParameterKindIsBoundWithItsTypes) {
    const int64_t big = -1234567890123LL;
    const double real = 2.5;
    const std::vector<ParamValue> params = {
        ParamValue::null(),
        ParamValue::text("h\xc3\xa9"),
        ParamValue::text(""),
        ParamValue::integer(big),
        ParamValue::real(real),
        ParamValue::bytes({1, 2, 3}),
        ParamValue::bytes({}),
        ParamValue::text("\xf0\x9f\x98\x80"),  // two UTF-16 units
    };
    // One row per parameter, in marker order; `bytes` is what the fake read from the buffer at
    // execution time, not at bind time.
    const struct {
        SQLSMALLINT c_type, sql_type;
        SQLULEN size;
        SQLLEN buffer_length, indicator;
        std::string bytes;  // content of the value buffer at execution
    } expected[] = {
        {SQL_C_WCHAR, SQL_VARCHAR, 1, 0, SQL_NULL_DATA, ""},
        {SQL_C_WCHAR, SQL_VARCHAR, 2, 4, 4, utf16_bytes(u"h\u00e9")},
        {SQL_C_WCHAR, SQL_VARCHAR, 1, 0, 0, ""},
        {SQL_C_SBIGINT, SQL_BIGINT, 20, 8, 8, std::string(reinterpret_cast<const char*>(&big), 8)},
        {SQL_C_DOUBLE, SQL_DOUBLE, 15, 8, 8, std::string(reinterpret_cast<const char*>(&real), 8)},
        {SQL_C_BINARY, SQL_VARBINARY, 3, 3, 3, std::string("\x01\x02\x03", 3)},
        {SQL_C_BINARY, SQL_VARBINARY, 1, 0, 0, ""},
        {SQL_C_WCHAR, SQL_VARCHAR, 2, 4, 4, utf16_bytes(u"\U0001F600")},
    };
    // The fake's row count becomes the value execute_statement returns.
    state.row_count = 1;
    auto count = execute_statement(dbc(), "INSERT INTO t VALUES (?,?,?,?,?,?,?,?)", params);
    ASSERT_TRUE(count) << format_engine_error(count.error());
    EXPECT_EQ(*count, 1);
    EXPECT_EQ(state.executed_sql, u"INSERT INTO t VALUES (?,?,?,?,?,?,?,?)");
    ASSERT_EQ(state.binds.size(), std::size(expected));
    ASSERT_EQ(state.at_execute.size(), std::size(expected));
    // Binding runs from the last marker down, so bind entry i = 7 - k belongs to marker k + 1; for
    // k = 0, entry 7 is the null in marker 1.
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        // Bound from the last marker down.
        const std::size_t i = std::size(expected) - 1 - k;
        const fake::BindCall& b = state.binds[i];
        const auto& e = expected[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(b.marker, k + 1);
        EXPECT_EQ(b.io_type, SQL_PARAM_INPUT);
        EXPECT_EQ(b.c_type, e.c_type);
        EXPECT_EQ(b.sql_type, e.sql_type);
        EXPECT_EQ(b.column_size, e.size);
        EXPECT_EQ(b.digits, 0);
        EXPECT_EQ(b.buffer_length, e.buffer_length);
        EXPECT_EQ(state.at_execute[i].indicator, e.indicator);
        EXPECT_EQ(state.at_execute[i].bytes, e.bytes);
    }
    // The last bind is marker 1, the null, which passes no value buffer at all.
    EXPECT_EQ(state.binds.back().value, nullptr);
}

// All 300 buffers are read only at execution, after every bind, so each value must still sit at
// the address it had when it was bound.
TEST_F(StatementTest, BoundMemoryStaysPutAcrossManyParameters) {
    std::vector<ParamValue> params;
    for (int i = 0; i < 300; ++i) params.push_back(ParamValue::text("v" + std::to_string(i)));
    ASSERT_TRUE(execute_statement(dbc(), "x", params));
    for (int i = 0; i < 300; ++i) {
        // With the reversed binding order, entry 299 - i is marker i + 1, the text "v" + i; i = 0
        // reads entry 299.
        EXPECT_EQ(state.at_execute[static_cast<std::size_t>(299 - i)].bytes,
                  utf16_bytes(utf8_to_utf16("v" + std::to_string(i))));
    }
}

// How the execute result and the RowCount result combine into the returned count, and when
// RowCount is asked at all.
TEST_F(StatementTest, RowCountOutcomes) {
    const struct {
        SQLRETURN exec_rc;
        SQLLEN driver_count;
        int64_t result;
        int row_count_calls;
        SQLRETURN row_count_rc = SQL_SUCCESS;
    } cases[] = {
        {SQL_SUCCESS, 3, 3, 1},
        {SQL_SUCCESS_WITH_INFO, 3, 3, 1},
        {SQL_SUCCESS, -1, -1, 1},  // the driver's "not applicable" passes through
        {SQL_NO_DATA, 42, 0, 0},   // nothing touched: 0 without asking the driver
        // The statement ran: a count the driver fails to give is unknown, not a failure.
        {SQL_SUCCESS, 3, -1, 1, SQL_ERROR},
        {SQL_SUCCESS, 3, -1, 1, SQL_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // Clearing the call log makes the RowCount count and the last call belong to this case
        // only.
        state.calls.clear();
        state.exec_rc = c.exec_rc;
        state.row_count = c.driver_count;
        state.row_count_rc = c.row_count_rc;
        auto count = execute_statement(dbc(), "UPDATE t SET a = 1 WHERE 1 = 0", {});
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, c.result);
        EXPECT_EQ(state.count("RowCount"), c.row_count_calls);
        // The statement is freed as the very last call, whatever the outcome.
        EXPECT_EQ(state.calls.back(), "FreeStmt");
    }
}

// Fails one step at a time and checks that the error carries the posted diagnostic and that no
// statement is left allocated. SQL_NEED_DATA and SQL_STILL_EXECUTING count as failures too.
TEST_F(StatementTest, FailuresFreeTheStatementAndCarryTheRightDiagnostics) {
    enum Step { Alloc, Bind, Exec, NeedData, StillExecuting };
    for (Step step : {Alloc, Bind, Exec, NeedData, StillExecuting}) {
        fake::State fresh;
        fresh.real = state.real;
        // Assigned in place, so `state` stays the same object `install` was built with; only
        // `real` is carried over from the previous state.
        state = fresh;
        SQLHANDLE diag_handle = fake::kStmt;
        switch (step) {
            case Alloc:
                state.alloc_stmt_rc = SQL_ERROR;
                // With no statement allocated, the diagnostic has to come from the connection
                // handle.
                diag_handle = fake::kDbc;
                break;
            case Bind:
                // The second of the two parameters fails to bind, after the first one succeeded.
                state.bind_fail_at = 2;
                state.bind_rc = SQL_ERROR;
                break;
            case Exec:
                state.exec_rc = SQL_ERROR;
                break;
            case NeedData:
                state.exec_rc = SQL_NEED_DATA;
                break;
            case StillExecuting:
                state.exec_rc = SQL_STILL_EXECUTING;
                break;
        }
        fake::post(diag_handle, "42601", "step failed");
        auto count = execute_statement(
            dbc(), "x", std::vector<ParamValue>{ParamValue::integer(1), ParamValue::integer(2)});
        ASSERT_FALSE(count) << step;
        EXPECT_EQ(format_engine_error(count.error()), "error de consulta [42601]: step failed") << step;
        EXPECT_EQ(state.stmts_allocated, state.stmts_freed) << step;
        if (step == Bind) {
            // A failed bind stops before execution.
            EXPECT_EQ(state.count("ExecDirect"), 0);
        }
    }
}

// Wide text is read in pieces of 8190 bytes: 10000 units (20000 bytes) take 8190 + 8190 + 3620, so
// three calls. A value that fills one piece exactly needs a second call to learn that it ended.
// Invalid UTF-16 or UTF-8 becomes U+FFFD, and "no data" on the first read gives empty bytes for
// binary but null for text.
TEST_F(StatementTest, ReadingValuesPieceByPiece) {
    const std::u16string u4094(4094, u'a');  // 8188 bytes: fits one piece
    const std::u16string u4095(4095, u'b');  // 8190 bytes: fills a piece exactly
    const std::u16string u10000(10000, u'c');
    std::string clob8(20000, 'z');
    // The first two bytes become one two-byte UTF-8 character, so the 8-bit re-read must keep
    // multibyte text whole across pieces.
    clob8.replace(0, 2, "\xc3\xa9");
    const std::string bin20000(20000, '\x7f');
    const struct {
        const char* what;
        SQLSMALLINT type;
        fake::Cell cell;
        CellValue value;
        int get_data_calls;
    } cases[] = {
        {"empty text", SQL_VARCHAR, fake::wide(u""), CellValue::text(""), 1},
        {"null text", SQL_VARCHAR, fake::null_cell(), CellValue::null(), 1},
        {"one piece", SQL_VARCHAR, fake::wide(u4094), CellValue::text(utf16_to_utf8(u4094)), 1},
        {"exactly one full piece", SQL_VARCHAR, fake::wide(u4095), CellValue::text(utf16_to_utf8(u4095)), 2},
        {"three pieces", SQL_WVARCHAR, fake::wide(u10000), CellValue::text(utf16_to_utf8(u10000)), 3},
        {"no total", SQL_VARCHAR, fake::Cell{.data = utf16_bytes(u10000), .no_total = true},
         CellValue::text(utf16_to_utf8(u10000)), 3},
        {"unpaired surrogate", SQL_VARCHAR, fake::wide(std::u16string{u'x', 0xDC00}),
         CellValue::text("x\xef\xbf\xbd"), 1},
        {"decimal as text", SQL_DECIMAL, fake::wide(u" 12.50 "), CellValue::text(" 12.50 "), 1},
        {"binary at once no data", SQL_VARBINARY, fake::Cell{.no_data = true}, CellValue::bytes({}), 1},
        {"binary empty", SQL_VARBINARY, fake::raw(""), CellValue::bytes({}), 1},
        {"text at once no data", SQL_VARCHAR, fake::Cell{.no_data = true}, CellValue::null(), 1},
        {"binary null", SQL_BINARY, fake::null_cell(), CellValue::null(), 1},
        {"binary 8192", SQL_LONGVARBINARY, fake::raw(std::string(8192, 'q')),
         CellValue::bytes(Bytes(8192, 'q')), 2},
        {"binary 20000", 30, fake::raw(bin20000), CellValue::bytes(Bytes(bin20000.begin(), bin20000.end())),
         3},
        {"clob wide", SQL_LONGVARCHAR, fake::wide(u"long"), CellValue::text("long"), 1},
        // Wide read yields nothing: 8-bit pieces of 8191, 8191 and 3618 bytes, one wide call first.
        {"clob 8-bit re-read", -99, fake::Cell{.data = clob8, .wide_nothing = true}, CellValue::text(clob8),
         4},
        {"clob 8-bit repaired", 31, fake::Cell{.data = "a\xff", .wide_nothing = true},
         CellValue::text("a\xef\xbf\xbd"), 2},
        {"clob null", SQL_LONGVARCHAR, fake::null_cell(), CellValue::null(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets one column of its type and one row holding its cell; the call counter is
        // reset so the count covers only this case.
        state.columns = {{u"C", c.type}};
        state.rows = {{c.cell}};
        state.get_data_calls = 0;
        auto result = query_all_rows(dbc(), "SELECT", {});
        ASSERT_TRUE(result) << format_engine_error(result.error());
        ASSERT_EQ(result->rows.size(), 1u);
        EXPECT_EQ(result->rows[0][0], c.value);
        EXPECT_EQ(state.get_data_calls, c.get_data_calls);
    }
}

// The piece buffer is reused from value to value; a driver that reports a
// length without writing must read as zeros, never as the previous value.
TEST_F(StatementTest, NoValueSeesTheBytesOfAnEarlierOne) {
    // 3000 units fill 6000 bytes of the piece buffer before the lying cell reports 4 units without
    // writing anything.
    const std::u16string earlier(3000, u'S');
    state.columns = {{u"A", SQL_VARCHAR}, {u"B", SQL_VARCHAR}};
    fake::Cell lying = fake::wide(u"1234");
    lying.unwritten = true;
    // The second row starts with a much shorter value, so whatever was left behind by the first
    // row would still show.
    state.rows = {{fake::wide(earlier), lying}, {fake::wide(u"x"), lying}};
    auto result = query_all_rows(dbc(), "SELECT", {});
    ASSERT_TRUE(result) << format_engine_error(result.error());
    ASSERT_EQ(result->rows.size(), 2u);
    // Four reported units of untouched buffer must read as four NUL characters.
    for (const auto& row : result->rows) EXPECT_EQ(row[1], CellValue::text(std::string(4, '\0')));
}

// The same holds after a read that failed having written into the buffer:
// the reader lives on with its statement (a later fetch reads on).
TEST_F(StatementTest, AFailedReadLeavesNothingForTheNextValue) {
    state.columns = {{u"A", SQL_VARCHAR}};
    // The read fails after writing 3000 units into the buffer.
    fake::Cell failing = fake::wide(std::u16string(3000, u'S'));
    failing.fail_read = true;
    failing.scribble = true;
    fake::Cell lying = fake::wide(u"1234");
    lying.unwritten = true;
    state.rows = {{failing}, {lying}};
    // The statement and one RowReader are driven by hand so that the same reader, and its buffer,
    // carries over from the failed row to the next.
    auto statement = allocate_statement(dbc());
    ASSERT_TRUE(statement);
    RowReader reader;
    ASSERT_EQ(KESTRUNE_ODBC(SQLFetch, statement->get()), SQL_SUCCESS);
    const std::vector<ColumnDesc> columns = {ColumnDesc{"A", 10, SQL_VARCHAR, 0, true}};
    auto failed = reader.read_row(statement->get(), columns);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlstate(), "22018");
    ASSERT_EQ(KESTRUNE_ODBC(SQLFetch, statement->get()), SQL_SUCCESS);
    // Column 1 of the second row, read through the reader that just failed.
    auto text = reader.read_text_column(statement->get(), 1);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::optional<std::string>(std::string(4, '\0')));
}

// Column names are kept only up to what the buffer held, and a negative reported name length
// yields an empty name.
TEST_F(StatementTest, DescribesColumns) {
    state.columns = {
        {u"ID", SQL_INTEGER, 10, 0, SQL_NO_NULLS},
        {u"AMOUNT", SQL_DECIMAL, 12, 2, SQL_NULLABLE},
        {u"NOTE", SQL_VARCHAR, 100, 0, SQL_NULLABLE_UNKNOWN},
        {std::u16string(300, u'n'), SQL_VARCHAR, 1, 0, SQL_NULLABLE, 300},  // reported beyond the buffer
        {u"CUT", SQL_VARCHAR, 1, 0, SQL_NULLABLE, -3},
    };
    state.rows = {};
    auto result = query_all_rows(dbc(), "SELECT", {});
    ASSERT_TRUE(result);
    const auto& cols = result->columns;
    ASSERT_EQ(cols.size(), 5u);
    EXPECT_EQ(cols[0], (ColumnDesc{"ID", 10, SQL_INTEGER, 0, false}));
    EXPECT_EQ(cols[1], (ColumnDesc{"AMOUNT", 12, SQL_DECIMAL, 2, true}));
    // Only a definite nullable answer counts as nullable.
    EXPECT_FALSE(cols[2].nullable);  // left at "unknown" by the driver
    // 255 units were written, then the driver's terminator, which stays out.
    EXPECT_EQ(cols[3].name, std::string(255, 'n'));
    EXPECT_EQ(cols[4].name, "");
    EXPECT_EQ(column_names(cols), (std::vector<std::string>{"ID", "AMOUNT", "NOTE", cols[3].name, ""}));
    EXPECT_TRUE(result->rows.empty());
}

// With no result columns the query still asks the driver for a fetch, and the driver's answer
// decides the outcome: SQL_NO_DATA gives an empty result, an error gives that error.
TEST_F(StatementTest, QueryWithoutResultSetTakesTheDriversFetchAnswer) {
    state.columns = {};
    state.no_result_fetch_rc = SQL_NO_DATA;
    auto empty = query_all_rows(dbc(), "UPDATE", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->columns.empty() && empty->rows.empty());

    state.no_result_fetch_rc = SQL_ERROR;
    fake::post(fake::kStmt, "24000", "invalid cursor state");
    auto failed = query_all_rows(dbc(), "UPDATE", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlstate(), "24000");
}

// A failed cell in the second row fails the whole query; the good first row is not returned.
TEST_F(StatementTest, ReadFailureEndsTheQuery) {
    state.columns = {{u"A", SQL_VARCHAR}, {u"B", SQL_VARCHAR}};
    state.rows = {{fake::wide(u"ok"), fake::wide(u"ok")}, {fake::wide(u"ok"), fake::Cell{.fail_read = true}}};
    auto result = query_all_rows(dbc(), "SELECT", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().sqlstate(), "22018");
}

// Five single-column rows holding the texts "0" to "4".
class CursorTest : public StatementTest {
protected:
    CursorTest() {
        state.columns = {{u"N", SQL_INTEGER}};
        for (int i = 0; i < 5; ++i) state.rows.push_back({fake::wide(utf8_to_utf16(std::to_string(i)))});
    }
    static std::vector<std::string> values(const std::vector<CellRow>& rows) {
        std::vector<std::string> out;
        // at(0) throws on a row with no cells instead of reading past its end.
        for (const auto& r : rows) out.push_back(r.at(0).as_text());
        return out;
    }
};

TEST_F(CursorTest, BatchesUntilFinishedThenNoDriverCalls) {
    auto cursor = open_cursor(dbc(), "SELECT", {});
    ASSERT_TRUE(cursor);
    // Five batches of two from five rows: the third batch is short, and the last two are empty.
    const std::vector<std::vector<std::string>> expected = {{"0", "1"}, {"2", "3"}, {"4"}, {}, {}};
    for (const auto& batch : expected) {
        auto rows = fetch_batch(*cursor, 2);
        ASSERT_TRUE(rows);
        EXPECT_EQ(values(*rows), batch);
    }
    EXPECT_TRUE(cursor->finished());
    EXPECT_EQ(state.count("Fetch"), 6);  // 2 + 2 + (1 row and SQL_NO_DATA), then none
    // Dropping the cursor is what frees its statement.
    drop_row_cursor(std::move(*cursor));
    EXPECT_EQ(state.stmts_freed, 1);
}

TEST_F(CursorTest, ZeroRowsTouchesNothing) {
    auto cursor = open_cursor(dbc(), "SELECT", {});
    ASSERT_TRUE(cursor);
    // A batch of zero returns at once, without fetching and without marking the cursor finished.
    auto rows = fetch_batch(*cursor, 0);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_FALSE(cursor->finished());
    EXPECT_EQ(state.count("Fetch"), 0);
}

TEST_F(CursorTest, FetchErrorKeepsTheCursorUsable) {
    // Row "0" comes back in neither batch: the failed call read it, then returned only the error,
    // and the next call goes on from row "1".
    state.fail_fetch_at_row = 1;
    auto cursor = open_cursor(dbc(), "SELECT", {});
    ASSERT_TRUE(cursor);
    auto failed = fetch_batch(*cursor, 3);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(cursor->finished());
    auto rows = fetch_batch(*cursor, 100000000);  // a huge batch size is only an upper bound
    ASSERT_TRUE(rows);
    EXPECT_EQ(values(*rows), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(cursor->finished());
}

// A statement without result columns opens as a cursor that is already done; a failed open frees
// its own statement.
TEST_F(CursorTest, CursorWithoutColumnsAndFailedOpen) {
    state.columns = {};
    auto cursor = open_cursor(dbc(), "CALL X", {});
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(cursor->columns().empty());
    auto rows = fetch_batch(*cursor, 10);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(cursor->finished());

    state.num_cols_rc = SQL_ERROR;
    auto failed = open_cursor(dbc(), "SELECT", {});
    ASSERT_FALSE(failed);
    // The first cursor is still alive here; the fixture's destructor expects its statement freed
    // once it leaves scope.
    EXPECT_EQ(state.stmts_allocated, state.stmts_freed + 1);  // only the first cursor is still open
}

}  // namespace
}  // namespace kestrune
