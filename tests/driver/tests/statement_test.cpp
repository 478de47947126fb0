// Statements through the driver manager: parameters as the system binds them, column
// descriptions in Db2 for i terms, values in pieces, several results, and Db2 errors.
#include <cstring>

#include "odbc_client.h"

using namespace kdrv_test;

namespace {

// Fixture for every test below: each test starts with `conn` already connected, and a failed
// connection stops the test at once because ASSERT_EQ in SetUp is fatal.
class StatementTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(conn.connect(conn_string()), SQL_SUCCESS);
    }
    // Runs setup SQL on a fresh Statement that is destroyed on return. A failure is only recorded
    // with ADD_FAILURE, so the test goes on and later checks show the effect. SQL_NO_DATA is
    // accepted because a searched UPDATE or DELETE that touches no rows returns it.
    SQLRETURN run(const std::string& sql) {
        Statement s(conn);
        SQLRETURN rc = s.exec(sql);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) ADD_FAILURE() << sql << ": " << s.state();
        return rc;
    }
    Connection conn;
};

TEST_F(StatementTest, ParametersOfEachTypeTheSystemBinds) {
    // unique() gives each test its own table name, so tests and repeated loop cases do not collide
    // on names.
    std::string t = unique("PARAMS");
    run("CREATE TABLE " + t +
        " (K INTEGER, TXT VARCHAR(40), BIG BIGINT, DBL DOUBLE, BIN VARBINARY(10), NUL VARCHAR(5))");
    Statement s(conn);
    // In UTF-16 this text is six code units: a, ñ, b and € take one each and the emoji takes a
    // surrogate pair. So text.size() is 6, the column size bound below is 6, and the byte length
    // in text_ind is 12.
    std::u16string text = W("añb€😀");
    SQLLEN text_ind = static_cast<SQLLEN>(text.size() * 2);
    // The magnitude is 2^53 + 1, which a double cannot hold exactly. Reading back the exact digits
    // shows the value stayed a 64-bit integer.
    int64_t big = -9007199254740993LL;
    SQLLEN big_ind = 8;
    double dbl = 0.1;
    SQLLEN dbl_ind = 8;
    char bin[3] = {'\0', '\xff', 'A'};
    SQLLEN bin_ind = 3;
    SQLLEN null_ind = SQL_NULL_DATA;
    int64_t key = 1;
    SQLLEN key_ind = 8;
    // The log is cleared here so that the search over call_log() below only sees entries from the
    // bindings and execution that follow.
    ctl().clear_log();
    auto h = s.handle();
    ASSERT_EQ(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 20, 0, &key, 8, &key_ind),
              SQL_SUCCESS);
    // text_ind serves as both the buffer length and the length indicator, so the driver is told
    // about exactly 12 bytes and no terminator.
    ASSERT_EQ(SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, text.size(), 0, text.data(),
                               text_ind, &text_ind),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 20, 0, &big, 8, &big_ind),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &dbl, 8, &dbl_ind),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(h, 5, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 3, 0, bin, 3, &bin_ind),
              SQL_SUCCESS);
    // A null pointer with buffer length 0 is enough for a null value because the indicator is
    // SQL_NULL_DATA. The expected log line shows it as value=null ind=-1.
    ASSERT_EQ(SQLBindParameter(h, 6, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &null_ind),
              SQL_SUCCESS);
    ASSERT_EQ(s.exec("INSERT INTO " + t + " VALUES (?, ?, ?, ?, ?, ?)"), SQL_SUCCESS) << s.state();
    SQLLEN count = 0;
    SQLRowCount(h, &count);
    EXPECT_EQ(count, 1);

    std::string log = ctl().call_log();
    // Each expected line must appear somewhere in the log, as a substring. The numbers repeat each
    // binding's arguments in numeric form, e.g. size=6 and buflen=12 for the wide text computed
    // above. Parameter 1 is bound but not checked here.
    for (const char* line :
         {"param=2 io=1 ctype=-8 sqltype=12 size=6 digits=0 buflen=12",
          "param=3 io=1 ctype=-25 sqltype=-5 size=20", "param=4 io=1 ctype=8 sqltype=8 size=15",
          "param=5 io=1 ctype=-2 sqltype=-3 size=3 digits=0 buflen=3",
          "param=6 io=1 ctype=-8 sqltype=12 size=1 digits=0 buflen=0 value=null ind=-1"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    Statement q(conn);
    ASSERT_EQ(q.exec("SELECT TXT, BIG, DBL, BIN, NUL FROM " + t), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(q.handle()), SQL_SUCCESS);
    EXPECT_EQ(q.text(1), "añb€😀");
    EXPECT_EQ(q.text(2), "-9007199254740993");
    EXPECT_EQ(q.text(3), "0.1");
    // The two-argument std::string constructor is required because the bytes start with '\0'.
    // Without the length, the string would stop at the NUL and be empty.
    EXPECT_EQ(q.bytes(4), std::string("\0\xff"
                                      "A",
                                      3));
    EXPECT_EQ(q.text(5), std::nullopt);
}

TEST_F(StatementTest, EmptyTextAndEmptyBytesAreNotNull) {
    std::string t = unique("EMPTY");
    run("CREATE TABLE " + t + " (TXT VARCHAR(5), BIN VARBINARY(5))");
    Statement s(conn);
    // A one-element dummy buffer with length indicator 0 sends an empty, non-null value. The
    // expected "0" for both IS NULL columns shows that neither empty text nor empty bytes turned
    // into NULL.
    char16_t dummy[1] = {0};
    char bdummy[1] = {0};
    SQLLEN zero1 = 0, zero2 = 0;
    SQLBindParameter(s.handle(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 1, 0, dummy, 0, &zero1);
    SQLBindParameter(s.handle(), 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 1, 0, bdummy, 0, &zero2);
    ASSERT_EQ(s.exec("INSERT INTO " + t + " VALUES (?, ?)"), SQL_SUCCESS) << s.state();
    Statement q(conn);
    ASSERT_EQ(q.exec("SELECT TXT, BIN, TXT IS NULL, BIN IS NULL FROM " + t), SQL_SUCCESS);
    EXPECT_EQ(q.rows(), (std::vector<std::vector<std::string>>{{"", "", "0", "0"}}));
}

TEST_F(StatementTest, TextForANumericParameterMustBeANumber) {
    Statement s(conn);
    // ind is 4 bytes, which is the two UTF-16 units 'a' and 'b' without the terminator. This text
    // cannot convert to the BIGINT parameter type, so execution fails with 22018.
    char16_t v[3] = {u'a', u'b', 0};
    SQLLEN ind = 4;
    SQLBindParameter(s.handle(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_BIGINT, 2, 0, v, 4, &ind);
    EXPECT_EQ(s.exec("SELECT ?"), SQL_ERROR);
    EXPECT_EQ(s.state(), "22018");
}

TEST_F(StatementTest, ColumnsAreDescribedAndShownAsDb2ForIDoes) {
    struct Case {
        const char* decl;
        const char* value;  // SQL literal stored
        SQLSMALLINT type;
        SQLULEN size;
        SQLSMALLINT digits;
        const char* text;  // as SQL_C_WCHAR
    } cases[] = {
        {"CHAR(6)", "'ab'", SQL_CHAR, 6, 0, "ab    "},
        {"GRAPHIC(3)", "'x'", SQL_WCHAR, 3, 0, "x  "},
        {"VARCHAR(20)", "'ab '", SQL_VARCHAR, 20, 0, "ab "},
        {"NVARCHAR(20)", "'ab'", SQL_WVARCHAR, 20, 0, "ab"},
        {"DECIMAL(7,2)", "12.5", SQL_DECIMAL, 7, 2, "12.50"},
        {"DECIMAL(7,2)", "'-0.5'", SQL_DECIMAL, 7, 2, "-0.50"},
        {"NUMERIC(5,0)", "42", SQL_NUMERIC, 5, 0, "42"},
        {"DECIMAL(9,3)", "'123456.1'", SQL_DECIMAL, 9, 3, "123456.100"},
        {"SQLTYPE TEXT(3, 31)", "'1234567890123456789012345678.125'", SQL_DECIMAL, 31, 0,
         "1234567890123456789012345678.125"},
        {"INTEGER", "7", SQL_INTEGER, 10, 0, "7"},
        {"BIGINT", "-9223372036854775808", SQL_BIGINT, 19, 0, "-9223372036854775808"},
        {"SMALLINT", "-3", SQL_SMALLINT, 5, 0, "-3"},
        {"DOUBLE", "1.5", SQL_DOUBLE, 15, 0, "1.5"},
        {"REAL", "2.25", SQL_REAL, 7, 0, "2.25"},
        {"DATE", "'2024-03-07'", SQL_TYPE_DATE, 10, 0, "2024-03-07"},
        {"TIME", "'09:05:00'", SQL_TYPE_TIME, 8, 0, "09:05:00"},
        {"TIMESTAMP", "'2024-03-07 09:05:00.0015'", SQL_TYPE_TIMESTAMP, 26, 6, "2024-03-07 09:05:00.001500"},
        {"TIMESTAMP", "'2024-03-07-09.05.00.001500'", SQL_TYPE_TIMESTAMP, 26, 6,
         "2024-03-07 09:05:00.001500"},
        {"BOOLEAN", "1", SQL_BIT, 1, 0, "1"},
        {"CLOB(1M)", "'long text'", -99, 1048576, 0, "long text"},
        {"DBCLOB(100)", "'wide'", SQL_WLONGVARCHAR, 100, 0, "wide"},
        {"BLOB(2K)", "x'0aff'", SQL_LONGVARBINARY, 2048, 0, "0AFF"},
        {"VARBINARY(8)", "x'01'", SQL_VARBINARY, 8, 0, "01"},
        {"BINARY(3)", "x'01'", SQL_BINARY, 3, 0, "010000"},
        {"SQLTYPE(31, 100)", "'kept as stored'", 31, 100, 0, "kept as stored"},
        {"SQLTYPE(93)", "'2024-03-07-09.05.00.001500'", SQL_TYPE_TIMESTAMP, 0, 0,
         "2024-03-07-09.05.00.001500"},
    };
    // Every case builds its own NOT NULL table, which is why every column is expected to describe
    // as SQL_NO_NULLS. It compares SQLDescribeColW's type, size and digits with the case, then
    // fetches the value as text. For example, CHAR(6) holding 'ab' reads back blank-padded to six
    // characters, DECIMAL(7,2) holding 12.5 reads "12.50", and BINARY(3) holding x'01' is padded
    // with zero bytes and shown as hex "010000".
    for (const auto& k : cases) {
        SCOPED_TRACE(k.decl);
        std::string t = unique("DESC");
        run("CREATE TABLE " + t + " (col_a " + std::string(k.decl) + " NOT NULL)");
        run("INSERT INTO " + t + " VALUES (" + k.value + ")");
        Statement s(conn);
        ASSERT_EQ(s.exec("SELECT col_a FROM " + t), SQL_SUCCESS) << s.state();
        SQLWCHAR name[256];
        SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        ASSERT_EQ(SQLDescribeColW(s.handle(), 1, name, 256, &name_len, &type, &size, &digits, &nullable),
                  SQL_SUCCESS);
        // name_len counts characters, not bytes, so it is passed straight to U() as the UTF-16
        // length.
        EXPECT_EQ(U(reinterpret_cast<char16_t*>(name), static_cast<size_t>(name_len)), "COL_A");
        EXPECT_EQ(type, k.type);
        EXPECT_EQ(size, k.size);
        EXPECT_EQ(digits, k.digits);
        EXPECT_EQ(nullable, SQL_NO_NULLS);
        ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
        EXPECT_EQ(s.text(1), k.text);
    }
}

// SQLite alone holds DECIMAL as a double: -123456789012345678901.1234567890 came back as
// -123456789012345683968.0000000000. Every digit must survive a parameter and a literal,
// and comparisons, ordering and keys must go by value.
TEST_F(StatementTest, DecimalsKeepEveryDigitAndCompareByValue) {
    std::string t = unique("DEC");
    run("CREATE TABLE " + t + " (K INTEGER, D DECIMAL(31, 10), N NUMERIC(40, 5))");
    Statement p(conn);
    std::u16string d = W("-123456789012345678901.1234567890"),
                   n = W("-12345678901234567890123456789012345.67891");
    // Both indicators are byte counts: two bytes for each UTF-16 unit of the decimal text.
    SQLLEN d_ind = static_cast<SQLLEN>(d.size() * 2), n_ind = static_cast<SQLLEN>(n.size() * 2);
    SQLBindParameter(p.handle(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_DECIMAL, 31, 10, d.data(), d_ind,
                     &d_ind);
    SQLBindParameter(p.handle(), 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_NUMERIC, 40, 5, n.data(), n_ind,
                     &n_ind);
    ASSERT_EQ(p.exec("INSERT INTO " + t + " VALUES (1, ?, ?)"), SQL_SUCCESS) << p.state();
    run("INSERT INTO " + t +
        " VALUES (2, 123456789012345678901.1234567891, -12345678901234567890123456789012345.6789)");
    run("INSERT INTO " + t + " VALUES (3, 120.5, 1E3), (4, -0.0000000001, 98765432109876543210)");

    Statement q(conn);
    // Ordering by value gives row 2 (positive, 21 integer digits), then 120.5, then -0.0000000001,
    // then row 1 (the large negative). Each value is padded to its column's scale, so 120.5 in D
    // shows ten fraction digits and 1E3 in N reads "1000.00000".
    ASSERT_EQ(q.exec("SELECT K, D, N FROM " + t + " ORDER BY D DESC"), SQL_SUCCESS) << q.state();
    EXPECT_EQ(q.rows(),
              (std::vector<std::vector<std::string>>{
                  {"2", "123456789012345678901.1234567891", "-12345678901234567890123456789012345.67890"},
                  {"3", "120.5000000000", "1000.00000"},
                  {"4", "-0.0000000001", "98765432109876543210.00000"},
                  {"1", "-123456789012345678901.1234567890", "-12345678901234567890123456789012345.67891"}}));

    struct Case {
        std::string where;  // compared with a parameter holding `value`
        std::string value;
        std::vector<std::vector<std::string>> keys;
    } cases[] = {
        {"D > ?", "123456789012345678901.123456789", {{"2"}}},  // equal as doubles
        {"D = ?", "120.50", {{"3"}}},
        {"D < ?", "-1E-10", {{"1"}}},
        {"N < ?", "-12345678901234567890123456789012345.6789", {{"1"}}},
        {"N BETWEEN ? AND 1000", "1e3", {{"3"}}},
    };
    // The parameter is bound as SQL_DECIMAL(31,10), so each comparison is by value. "D < -1E-10"
    // excludes row 4, which is exactly -1E-10, and keeps only row 1. "N < …6789" keeps row 1
    // (…67891) but not row 2 (…67890), which is equal to the parameter.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.where);
        Statement s(conn);
        std::u16string v = W(k.value);
        SQLLEN ind = static_cast<SQLLEN>(v.size() * 2);
        SQLBindParameter(s.handle(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_DECIMAL, 31, 10, v.data(), ind,
                         &ind);
        ASSERT_EQ(s.exec("SELECT K FROM " + t + " WHERE " + k.where + " ORDER BY K"), SQL_SUCCESS)
            << s.state();
        EXPECT_EQ(s.rows(), k.keys);
    }
    // The literal 120.50 matches row 3's 120.5 by value. The nine-fraction-digit literal does not
    // equal row 2's …1234567891, so only rows 1 and 3 come back.
    Statement lit(conn);
    ASSERT_EQ(
        lit.exec(
            "SELECT K FROM " + t +
            " WHERE D = -123456789012345678901.1234567890 OR D IN (120.50, 123456789012345678901.123456789)"
            " ORDER BY K"),
        SQL_SUCCESS);
    EXPECT_EQ(lit.rows(), (std::vector<std::vector<std::string>>{{"1"}, {"3"}}));

    // a key goes by value too: 7.50 and 7.5 are one key
    std::string keyed = unique("DECKEY");
    run("CREATE TABLE " + keyed + " (D DEC(5, 2) NOT NULL PRIMARY KEY)");
    // The first key is inserted as the text '7.50' and the second as the number 7.5. They still
    // collide with duplicate-key state 23505 because the key compares by value.
    run("INSERT INTO " + keyed + " VALUES ('7.50')");
    Statement dup(conn);
    EXPECT_EQ(dup.exec("INSERT INTO " + keyed + " VALUES (7.5)"), SQL_ERROR);
    EXPECT_EQ(dup.state(), "23505");
    // A column added later keeps all 30 digits too: the update stores a 30-digit integer, and it
    // reads back exactly.
    run("ALTER TABLE " + keyed + " ADD COLUMN E NUMERIC(30, 0)");
    run("UPDATE " + keyed + " SET E = 123456789012345678901234567890");
    Statement added(conn);
    ASSERT_EQ(added.exec("SELECT D, E FROM " + keyed), SQL_SUCCESS);
    EXPECT_EQ(added.rows(),
              (std::vector<std::vector<std::string>>{{"7.50", "123456789012345678901234567890"}}));
}

// The rewrite of long literals reads SQL as SQLite does: text, names and comments keep
// their digits as written, and a minus between two operands stays a subtraction.
TEST_F(StatementTest, LongLiteralsBecomeTextOnlyWhereTheyAreNumbers) {
    Statement s(conn);
    // Every part holds the same 21-digit number in a different place. The single-quoted string and
    // both comments must keep it as written. C keeps the minus sign on the literal. In D the minus
    // between 0 and the number is a subtraction, so the result is negative and "< 0" yields 1. The
    // double-quoted E is a column name that refers to the subquery's column, whose value is 1.
    ASSERT_EQ(s.exec("SELECT 'n=123456789012345678901.5' AS A, 1 /* 123456789012345678901.5 */ AS B, "
                     "-123456789012345678901.5 AS C, 0 - 123456789012345678901.5 < 0 AS D, "
                     "\"123456789012345678901.5\" AS E -- 123456789012345678901.5\n"
                     "FROM (SELECT 1 AS \"123456789012345678901.5\")"),
              SQL_SUCCESS)
        << s.state();
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{
                            {"n=123456789012345678901.5", "1", "-123456789012345678901.5", "1", "1"}}));
}

// Where SQLite's own ways would show a Db2 for i user something else.
TEST_F(StatementTest, LikeTellsCaseApartAndSysdummy1HasOneRow) {
    std::string t = unique("LIKE");
    run("CREATE TABLE " + t + " (NAME VARCHAR(10))");
    run("INSERT INTO " + t + " VALUES ('Acme'), ('ACME'), ('acme')");
    Statement s(conn);
    // LIKE is case-sensitive here. 'Ac%' matches only 'Acme' and '_CM_' matches only 'ACME', so
    // 'acme' is left out.
    ASSERT_EQ(s.exec("SELECT NAME FROM " + t + " WHERE NAME LIKE 'Ac%' OR NAME LIKE '_CM_'"), SQL_SUCCESS);
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{"Acme"}, {"ACME"}}));
    Statement dummy(conn);
    // SYSIBM.SYSDUMMY1 must answer with exactly one row whose IBMREQD is 'Y'. The 1 + 1 shows an
    // expression evaluated once against it.
    ASSERT_EQ(dummy.exec("SELECT 1 + 1 AS TWO, IBMREQD FROM SYSIBM.SYSDUMMY1"), SQL_SUCCESS);
    EXPECT_EQ(dummy.rows(), (std::vector<std::vector<std::string>>{{"2", "Y"}}));
}

TEST_F(StatementTest, TimestampsInTheDb2FormWhenConfigured) {
    std::string t = unique("TS");
    run("CREATE TABLE " + t + " (TS TIMESTAMP)");
    run("INSERT INTO " + t + " VALUES ('2024-03-07 09:05:00.001500')");
    // The setting is changed after the value was stored, and before the SELECT that reads it. The
    // same stored timestamp that reads with a space and colons elsewhere in this file comes back
    // here in the dashed, dotted form.
    ctl().configure("timestamp_form", "db2");
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT TS FROM " + t), SQL_SUCCESS);
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{"2024-03-07-09.05.00.001500"}}));
}

TEST_F(StatementTest, ExpressionColumnsTakeTheirTypeFromTheirValues) {
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT 1 AS a, 5000000000 AS b, 1.5 AS c, 'x' AS d, x'00' AS e, NULL AS f"),
              SQL_SUCCESS);
    // 5000000000 is beyond the 32-bit integer range, so it is described as BIGINT while 1 stays
    // INTEGER. A bare NULL is described as VARCHAR. Expression columns are always nullable.
    const SQLSMALLINT expected[] = {SQL_INTEGER, SQL_BIGINT,    SQL_DOUBLE,
                                    SQL_VARCHAR, SQL_VARBINARY, SQL_VARCHAR};
    for (SQLUSMALLINT c = 1; c <= 6; ++c) {
        SQLSMALLINT type = 0, nullable = 0;
        // Null pointers for the name, size and digits outputs ask only for the type and
        // nullability.
        SQLDescribeColW(s.handle(), c, nullptr, 0, nullptr, &type, nullptr, nullptr, &nullable);
        EXPECT_EQ(type, expected[c - 1]) << "column " << c;
        EXPECT_EQ(nullable, SQL_NULLABLE);
    }
}

// Reads column 1 of the first row with one C type and buffer size, piece by piece, and
// reports what each call answered.
struct Piece {
    SQLRETURN rc;
    SQLLEN ind;
    size_t bytes;  // data bytes in the buffer (without the terminator)
};

// The loop is capped at 20 calls, so a driver that never answers SQL_NO_DATA still ends. The extra
// entries then fail the size check in the caller.
std::vector<Piece> pieces(Statement& s, SQLSMALLINT ctype, SQLLEN buflen) {
    std::vector<Piece> out;
    std::vector<char> buf(static_cast<size_t>(buflen));
    for (int i = 0; i < 20; ++i) {
        // The indicator is preset to an unlikely value so that a call which leaves it untouched
        // shows up as a mismatch.
        SQLLEN ind = 12345;
        SQLRETURN rc = SQLGetData(s.handle(), 1, ctype, buf.data(), buflen, &ind);
        // The terminator size depends on the C type: two bytes for wide text, one for 8-bit text,
        // none for binary. room is the most data bytes one call can deliver.
        size_t term = ctype == SQL_C_WCHAR ? 2 : ctype == SQL_C_CHAR ? 1 : 0;
        size_t room = static_cast<size_t>(buflen) - term;
        // The data bytes are counted as 0 for no data or null, as room when the total is unknown
        // or larger than room, and as ind otherwise. For example, wide text of 20000 bytes with an
        // 8192-byte buffer gives room 8190: 8190, then 8190 (ind 11810), then 3620.
        size_t n = rc == SQL_NO_DATA || ind == SQL_NULL_DATA                  ? 0
                   : (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room
                                                                              : static_cast<size_t>(ind);
        // On SQL_NO_DATA the indicator is recorded as 0 whatever the driver left in it, so those
        // expectations need not depend on it.
        out.push_back({rc, rc == SQL_NO_DATA ? 0 : ind, n});
        // Stops after the end of the data or any failure. SQL_SUCCESS_WITH_INFO counts as success
        // and continues to the next piece.
        if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
    }
    return out;
}

TEST_F(StatementTest, LongValuesArriveInPieces) {
    std::string t = unique("LOB");
    run("CREATE TABLE " + t + " (ID INTEGER, V CLOB(1M), B BLOB(1M))");
    // hex() of 10000 zero bytes is 20000 '0' characters. Replacing "00" with "ab" keeps the
    // length, and substr keeps 10000 characters of "abab…". Row 2 does the same for 4095
    // characters, 8190 bytes as UTF-16, which exactly fills room for an 8192-byte wide buffer.
    run("INSERT INTO " + t +
        " VALUES (1, substr(replace(hex(zeroblob(10000)), '00', 'ab'), 1, 10000), zeroblob(20000))");
    run("INSERT INTO " + t + " VALUES (2, substr(replace(hex(zeroblob(4095)), '00', 'ab'), 1, 4095), NULL)");
    run("INSERT INTO " + t + " VALUES (3, '', x'')");
    run("INSERT INTO " + t + " VALUES (4, NULL, NULL)");
    // The 8-bit case loses one byte to the terminator: 10000 bytes arrive as 8191, then 1809.
    // Binary has no terminator: 20000 bytes arrive as 8192, 8192, then 3616. "null binary" reads
    // row 2, whose B was inserted as NULL.
    struct Case {
        const char* what;
        std::string select;
        SQLSMALLINT ctype;
        SQLLEN buflen;
        std::vector<Piece> expect;
    } cases[] = {
        {"wide text of 10000 characters",
         "SELECT V FROM " + t + " WHERE ID = 1",
         SQL_C_WCHAR,
         8192,
         {{SQL_SUCCESS_WITH_INFO, 20000, 8190},
          {SQL_SUCCESS_WITH_INFO, 11810, 8190},
          {SQL_SUCCESS, 3620, 3620},
          {SQL_NO_DATA, 0, 0}}},
        {"wide text of exactly 8190 bytes",
         "SELECT V FROM " + t + " WHERE ID = 2",
         SQL_C_WCHAR,
         8192,
         {{SQL_SUCCESS, 8190, 8190}, {SQL_NO_DATA, 0, 0}}},
        {"8-bit text of 10000 bytes",
         "SELECT V FROM " + t + " WHERE ID = 1",
         SQL_C_CHAR,
         8192,
         {{SQL_SUCCESS_WITH_INFO, 10000, 8191}, {SQL_SUCCESS, 1809, 1809}, {SQL_NO_DATA, 0, 0}}},
        {"binary of 20000 bytes",
         "SELECT B FROM " + t + " WHERE ID = 1",
         SQL_C_BINARY,
         8192,
         {{SQL_SUCCESS_WITH_INFO, 20000, 8192},
          {SQL_SUCCESS_WITH_INFO, 11808, 8192},
          {SQL_SUCCESS, 3616, 3616},
          {SQL_NO_DATA, 0, 0}}},
        {"empty text",
         "SELECT V FROM " + t + " WHERE ID = 3",
         SQL_C_WCHAR,
         8192,
         {{SQL_SUCCESS, 0, 0}, {SQL_NO_DATA, 0, 0}}},
        {"empty binary",
         "SELECT B FROM " + t + " WHERE ID = 3",
         SQL_C_BINARY,
         8192,
         {{SQL_SUCCESS, 0, 0}, {SQL_NO_DATA, 0, 0}}},
        {"null text",
         "SELECT V FROM " + t + " WHERE ID = 4",
         SQL_C_WCHAR,
         8192,
         {{SQL_SUCCESS, SQL_NULL_DATA, 0}, {SQL_NO_DATA, 0, 0}}},
        {"null binary",
         "SELECT B FROM " + t + " WHERE ID = 2",
         SQL_C_BINARY,
         8192,
         {{SQL_SUCCESS, SQL_NULL_DATA, 0}, {SQL_NO_DATA, 0, 0}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Statement s(conn);
        ASSERT_EQ(s.exec(k.select), SQL_SUCCESS) << s.state();
        ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
        auto got = pieces(s, k.ctype, k.buflen);
        ASSERT_EQ(got.size(), k.expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].rc, k.expect[i].rc);
            EXPECT_EQ(got[i].ind, k.expect[i].ind);
            EXPECT_EQ(got[i].bytes, k.expect[i].bytes);
        }
    }
}

TEST_F(StatementTest, TruncationPostsStringDataRightTruncated) {
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT 'abcdef'"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
    // Six bytes hold two UTF-16 characters plus the terminator, so "abcdef" is cut to "ab". The
    // call returns SQL_SUCCESS_WITH_INFO with 01004.
    char16_t buf[3];
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(s.handle(), 1, SQL_C_WCHAR, buf, sizeof buf, &ind), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(s.state(), "01004");
    EXPECT_EQ(std::u16string(buf), u"ab");
}

TEST_F(StatementTest, SeveralResultsOfOneText) {
    std::string t = unique("MULTI");
    run("CREATE TABLE " + t + " (N INTEGER)");
    Statement s(conn);
    // One text yields three results in order. The first SELECT has one column. The INSERT has no
    // columns and a row count of 2. The last SELECT sees both inserted rows because it runs after
    // the INSERT. SQLMoreResults then answers SQL_NO_DATA.
    ASSERT_EQ(s.exec("SELECT 1 AS A; INSERT INTO " + t + " VALUES (1), (2); SELECT 'x' AS B, N FROM " + t +
                     " ORDER BY N;"),
              SQL_SUCCESS);
    SQLSMALLINT cols = 0;
    SQLLEN count = 0;
    SQLNumResultCols(s.handle(), &cols);
    EXPECT_EQ(cols, 1);
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{"1"}}));
    ASSERT_EQ(SQLMoreResults(s.handle()), SQL_SUCCESS);
    SQLNumResultCols(s.handle(), &cols);
    EXPECT_EQ(cols, 0);
    SQLRowCount(s.handle(), &count);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(SQLMoreResults(s.handle()), SQL_SUCCESS);
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{"x", "1"}, {"x", "2"}}));
    EXPECT_EQ(SQLMoreResults(s.handle()), SQL_NO_DATA);
}

TEST_F(StatementTest, AFailureLaterInATextSurfacesAtItsResult) {
    Statement s(conn);
    // exec succeeds because the first SELECT runs fine. The missing table only fails, with 42704,
    // when SQLMoreResults moves on to the second result.
    ASSERT_EQ(s.exec("SELECT 1; SELECT * FROM NO_SUCH_TABLE_X"), SQL_SUCCESS);
    EXPECT_EQ(SQLMoreResults(s.handle()), SQL_ERROR);
    EXPECT_EQ(s.state(), "42704");
}

TEST_F(StatementTest, RowCountsAndSearchedChangesWithoutRows) {
    std::string t = unique("COUNTS");
    run("CREATE TABLE " + t + " (N INTEGER)");
    // The cases share one table and run in order, so each count depends on the steps before it:
    // three rows inserted, two of them (N > 1) updated, no match for 99, then all three deleted.
    // CREATE INDEX reports -1.
    struct Case {
        std::string sql;
        SQLRETURN rc;
        SQLLEN count;
    } cases[] = {
        {"INSERT INTO " + t + " VALUES (1), (2), (3)", SQL_SUCCESS, 3},
        {"UPDATE " + t + " SET N = N + 10 WHERE N > 1", SQL_SUCCESS, 2},
        {"UPDATE " + t + " SET N = 0 WHERE N = 99", SQL_NO_DATA, 0},
        {"DELETE FROM " + t + " WHERE N = 99", SQL_NO_DATA, 0},
        {"DELETE FROM " + t, SQL_SUCCESS, 3},
        {"CREATE INDEX " + t + "_I ON " + t + " (N)", SQL_SUCCESS, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        Statement s(conn);
        ASSERT_EQ(s.exec(k.sql), k.rc) << s.state();
        if (k.rc == SQL_SUCCESS) {
            // n is preset to 77 so that a SQLRowCount that writes nothing does not pass as 0.
            SQLLEN n = 77;
            SQLRowCount(s.handle(), &n);
            EXPECT_EQ(n, k.count);
        }
    }
    Statement s(conn);
    // The table is empty after the cases, so this DELETE returns SQL_NO_DATA. A DELETE opens no
    // cursor, so SQLFetch fails with 24000.
    ASSERT_EQ(s.exec("DELETE FROM " + t), SQL_NO_DATA);
    EXPECT_EQ(SQLFetch(s.handle()), SQL_ERROR);
    EXPECT_EQ(s.state(), "24000");
}

TEST_F(StatementTest, Db2ErrorsForFailingStatements) {
    std::string t = unique("ERRS");
    run("CREATE TABLE " + t + " (ID INTEGER PRIMARY KEY, V VARCHAR(5) NOT NULL)");
    run("INSERT INTO " + t + " VALUES (1, 'a')");
    std::string a = unique("ASSIGN");
    run("CREATE TABLE " + a +
        " (ID INTEGER, NAME VARCHAR(5), CODE CHAR(2), WIDE VARGRAPHIC(3), BYTES VARBINARY(2), AMOUNT "
        "DECIMAL(5, "
        "2), SMALL SMALLINT, BIG BIGINT, DBL DOUBLE, DAY DATE, AT TIME, TS TIMESTAMP)");
    run("INSERT INTO " + a + " (ID) VALUES (1)");
    struct Case {
        std::string sql;
        const char* state;
        SQLINTEGER native;
        // Each string is bound as SQL_C_WCHAR into SQL_VARCHAR, with its UTF-16 byte length as
        // both buffer length and indicator.
        std::vector<std::string> params = {};  // bound as wide text
    } cases[] = {
        {"SELEC 1", "42601", -104},
        {"SELECT * FROM NO_SUCH_TABLE", "42704", -204},
        {"SELECT * FROM NOLIB.NO_SUCH_TABLE", "42704", -204},
        {"SELECT NO_SUCH_COLUMN FROM " + t, "42703", -206},
        {"INSERT INTO " + t + " VALUES (1, 'b')", "23505", -803},
        {"INSERT INTO " + t + " VALUES (2, NULL)", "23502", -407},
        {"CREATE TABLE " + t + " (X INTEGER)", "42710", -601},
        {"SELECT INTEGER('abc')", "22018", -420},
        {"SELECT KDRV_RAISE('22012', -802, 'SQL0802 - Division by zero.')", "22012", -802},
        {";", "42617", -198},
        // values that do not match the markers, more as well as fewer
        {"SELECT ?", "07001", -313, {"1", "2"}},
        {"SELECT 1", "07001", -313, {"1"}},
        {"SELECT ?, '?' -- ?\n", "07001", -313, {}},
        {"INSERT INTO " + t + " VALUES (?, ?); SELECT ?", "07001", -313, {"5", "x"}},
        // the statement's own error comes first, as the server prepares it before it looks at values
        {"SELEC ?", "42601", -104, {"1", "2"}},
        {"SELECT ? FROM NO_SUCH_TABLE", "42704", -204, {}},
        {"MERGE INTO " + t + " AS T USING (VALUES (1)) AS S(ID) ON (T.ID = S.ID)", "42601", -104, {"1"}},
        // assignments Db2 refuses: by INSERT or UPDATE, literal or parameter
        {"INSERT INTO " + a + " (NAME) VALUES ('abcdef')", "22001", -404},
        {"UPDATE " + a + " SET NAME = ?", "22001", -404, {"abc  x"}},
        {"INSERT INTO " + a + " (CODE) VALUES ('abc')", "22001", -404},
        {"INSERT INTO " + a + " (WIDE) VALUES (?)", "22001", -404, {"€€€€"}},
        {"INSERT INTO " + a + " (BYTES) VALUES (x'010203')", "22001", -404},
        {"INSERT INTO " + a + " (AMOUNT) VALUES (1000)", "22003", -406},
        {"UPDATE " + a + " SET AMOUNT = ?", "22003", -406, {"-1234.5"}},
        {"INSERT INTO " + a + " (AMOUNT) VALUES ('1,5')", "22018", -420},
        {"INSERT INTO " + a + " (SMALL) VALUES (32768)", "22003", -406},
        {"INSERT INTO " + a + " (BIG) VALUES (9223372036854775808)", "22003", -406},
        {"INSERT INTO " + a + " (SMALL) VALUES ('seven')", "22018", -420},
        {"INSERT INTO " + a + " (DBL) VALUES ('1.5x')", "22018", -420},
        {"INSERT INTO " + a + " (DAY) VALUES ('2024-13-45')", "22007", -181},
        {"INSERT INTO " + a + " (DAY) VALUES (?)", "22007", -181, {"2024-02-30"}},
        {"INSERT INTO " + a + " (DAY) VALUES ('2023-02-29')", "22007", -181},
        {"INSERT INTO " + a + " (DAY) VALUES ('0000-01-01')", "22007", -181},
        {"INSERT INTO " + a + " (DAY) VALUES ('tomorrow')", "22007", -180},
        {"INSERT INTO " + a + " (DAY) VALUES ('2024-03-07 10:00')", "22007", -180},
        {"INSERT INTO " + a + " (DAY) VALUES (20240307)", "22007", -180},
        {"INSERT INTO " + a + " (AT) VALUES ('25:00:00')", "22007", -181},
        {"INSERT INTO " + a + " (AT) VALUES ('24:00:01')", "22007", -181},
        {"INSERT INTO " + a + " (AT) VALUES ('12:60')", "22007", -181},
        {"INSERT INTO " + a + " (AT) VALUES ('13:00 PM')", "22007", -181},
        {"INSERT INTO " + a + " (AT) VALUES ('9 o''clock')", "22007", -180},
        {"UPDATE " + a + " SET TS = ?", "22007", -181, {"2024-02-30 00:00:00"}},
        {"INSERT INTO " + a + " (TS) VALUES ('2024-03-07 24:00:00.000001')", "22007", -181},
        {"INSERT INTO " + a + " (TS) VALUES ('2024-03-07 09:05:00.1234567890123')", "22007", -180},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        Statement s(conn);
        std::vector<std::u16string> values;
        std::vector<SQLLEN> lengths;
        // values is filled completely before any pointer into it is bound. push_back could move
        // earlier elements, so binding inside this loop would leave stale pointers.
        for (const auto& p : k.params) {
            values.push_back(W(p));
            lengths.push_back(static_cast<SQLLEN>(values.back().size() * 2));
        }
        // The column size passed is one more than the number of UTF-16 units, which leaves room
        // beyond the value itself.
        for (size_t i = 0; i < values.size(); ++i)
            SQLBindParameter(s.handle(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                             SQL_VARCHAR, values[i].size() + 1, 0, values[i].data(), lengths[i], &lengths[i]);
        ASSERT_EQ(s.exec(k.sql), SQL_ERROR);
        auto d = diags(SQL_HANDLE_STMT, s.handle());
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0].state, k.state);
        EXPECT_EQ(d[0].native, k.native);
        // rfind with start position 0 only matches at the very beginning, so this checks that the
        // message starts with the prefix.
        EXPECT_EQ(d[0].message.rfind("[IBM][System i Access ODBC Driver][DB2 for i5/OS]SQL", 0), 0u)
            << d[0].message;
    }
    // a refused statement leaves nothing behind
    Statement q(conn);
    // Only the row from the setup INSERT exists, and its NAME, AMOUNT, DAY and TS are null. This
    // shows that every refused INSERT and UPDATE above added or changed nothing.
    ASSERT_EQ(q.exec("SELECT COUNT(*), COUNT(NAME), COUNT(AMOUNT), COUNT(DAY), COUNT(TS) FROM " + a),
              SQL_SUCCESS);
    EXPECT_EQ(q.rows(), (std::vector<std::vector<std::string>>{{"1", "0", "0", "0", "0"}}));
}

// What Db2 for i keeps of a value it accepts: blanks beyond a string's length and a
// decimal's extra fraction digits cut, dates and times in one form, and the value found
// again by what it reads back as.
TEST_F(StatementTest, AssignmentsKeepWhatDb2Keeps) {
    std::string t = unique("KEPT");
    run("CREATE TABLE " + t +
        " (K INTEGER, NAME VARCHAR(5), CODE CHAR(2), AMOUNT DECIMAL(9, 2), BALANCE DECIMAL(31, 10), N "
        "SMALLINT, "
        "DAY DATE, AT TIME, TS TIMESTAMP, FREE VARCHAR, NOTE CLOB(1M))");
    struct Case {
        std::string column;
        std::string value;  // an SQL literal
        std::string kept;   // as the column reads back
    } cases[] = {
        {"NAME", "'abc     '", "abc  "},
        {"NAME", "'ab'", "ab"},
        {"NAME", "'añb€ö'", "añb€ö"},  // five characters, more bytes
        {"CODE", "'x   '", "x "},
        {"AMOUNT", "1234567.999", "1234567.99"},
        {"AMOUNT", "-0.009", "0.00"},
        {"AMOUNT", "'1.5E2'", "150.00"},
        {"BALANCE", "1.123456789012345", "1.1234567890"},
        {"N", "'12'", "12"},
        {"N", "-7.9", "-7"},
        {"DAY", "'2024-3-7'", "2024-03-07"},
        {"DAY", "'03/07/2024'", "2024-03-07"},
        {"DAY", "'07.03.2024'", "2024-03-07"},
        {"DAY", "'2024-02-29'", "2024-02-29"},
        {"AT", "'9:05'", "09:05:00"},
        {"AT", "'09.05.07'", "09:05:07"},
        {"AT", "'01:30 PM'", "13:30:00"},
        {"AT", "'24:00:00'", "24:00:00"},
        {"AT", "'09:05:07.5'", "09:05:07"},
        {"TS", "'2024-03-07-09.05.00.001500'", "2024-03-07 09:05:00.001500"},
        {"TS", "'2024-03-07 9:05'", "2024-03-07 09:05:00.000000"},
        {"TS", "'2024-03-07 09:05:00.123456789'", "2024-03-07 09:05:00.123456"},
        {"TS", "'2024-03-07'", "2024-03-07 00:00:00.000000"},
        {"FREE", "'" + std::string(100, 'x') + "'", std::string(100, 'x')},
        {"NOTE", "'" + std::string(5000, 'y') + "'", std::string(5000, 'y')},
    };
    // Each case gets its own key. It is written twice, first by INSERT and then by UPDATE with the
    // same literal, and each write must report one row. For example, NAME 'abc     ' (eight
    // characters) keeps only the blanks that fit in five, "abc  ". AMOUNT 1234567.999 is cut, not
    // rounded, to 1234567.99, and N -7.9 becomes -7.
    int key = 0;
    for (const auto& k : cases) {
        // Only the first 40 characters of the value go into the trace, so the 5000-character NOTE
        // literal stays readable.
        SCOPED_TRACE(k.column + " = " + k.value.substr(0, 40));
        const std::string id = std::to_string(++key);
        for (const std::string& write :
             {"INSERT INTO " + t + " (K, " + k.column + ") VALUES (" + id + ", " + k.value + ")",
              "UPDATE " + t + " SET " + k.column + " = " + k.value + " WHERE K = " + id}) {
            Statement s(conn);
            ASSERT_EQ(s.exec(write), SQL_SUCCESS) << s.state();
            SQLLEN count = 0;
            SQLRowCount(s.handle(), &count);
            EXPECT_EQ(count, 1);
        }
        Statement q(conn);
        ASSERT_EQ(q.exec("SELECT " + k.column + " FROM " + t + " WHERE K = " + id), SQL_SUCCESS);
        EXPECT_EQ(q.rows(), (std::vector<std::vector<std::string>>{{k.kept}}));
        Statement found(conn);
        // The row must also be found by comparing the column with its read-back text. This shows
        // the stored value is the kept form itself, not the literal as written.
        ASSERT_EQ(found.exec("SELECT K FROM " + t + " WHERE K = " + id + " AND " + k.column + " = '" +
                             k.kept + "'"),
                  SQL_SUCCESS)
            << found.state();
        EXPECT_EQ(found.rows(), (std::vector<std::vector<std::string>>{{id}})) << "found by what it reads as";
    }
    // a decimal key cut to its scale meets the key that was there
    std::string keyed = unique("KEPTKEY");
    run("CREATE TABLE " + keyed + " (D DECIMAL(5, 2) NOT NULL PRIMARY KEY)");
    // 1.239 is cut to scale 2 and becomes 1.23, so it collides with the existing key and fails
    // with 23505.
    run("INSERT INTO " + keyed + " VALUES (1.23)");
    Statement dup(conn);
    EXPECT_EQ(dup.exec("INSERT INTO " + keyed + " VALUES (1.239)"), SQL_ERROR);
    EXPECT_EQ(dup.state(), "23505");
    // a column added later follows the same rules
    run("ALTER TABLE " + keyed + " ADD COLUMN NAME VARCHAR(2)");
    Statement added(conn);
    EXPECT_EQ(added.exec("UPDATE " + keyed + " SET NAME = 'abc'"), SQL_ERROR);
    EXPECT_EQ(added.state(), "22001");
}

TEST_F(StatementTest, LibrariesAreSharedBetweenConnections) {
    std::string lib = unique("LIB");
    run("CREATE SCHEMA " + lib);
    run("CREATE TABLE " + lib + ".ITEMS (ID INTEGER, NAME VARCHAR(10))");
    run("INSERT INTO " + lib + ".ITEMS VALUES (1, 'one')");
    std::string lib2 = unique("LIB");
    run("CREATE TABLE " + lib2 + ".OTHER (ID INTEGER)");  // a library made by its first table
    Connection other;
    ASSERT_EQ(other.connect(conn_string()), SQL_SUCCESS);
    Statement s(other);
    // OTHER is empty, so the join adds no rows. It only proves that the other connection can
    // resolve the library created by a table. The UNION ALL branch gives the single expected row.
    ASSERT_EQ(s.exec("SELECT i.NAME FROM " + lib + ".ITEMS i JOIN " + lib2 +
                     ".OTHER o ON 1 = 1 UNION ALL SELECT NAME FROM " + lib + ".ITEMS"),
              SQL_SUCCESS)
        << s.state();
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{"one"}}));
    Statement again(conn);
    // The library made through the first connection already exists for every connection, so
    // creating it again fails with 42710.
    EXPECT_EQ(again.exec("CREATE SCHEMA " + lib), SQL_ERROR);
    EXPECT_EQ(again.state(), "42710");
}

TEST_F(StatementTest, ManualCommitKeepsChangesFromOthersUntilCommit) {
    std::string t = unique("TX");
    run("CREATE TABLE " + t + " (N INTEGER)");
    ASSERT_EQ(SQLSetConnectAttrW(conn.handle(), SQL_ATTR_AUTOCOMMIT,
                                 reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    // run() executes on conn, so this INSERT stays inside the transaction that autocommit-off has
    // opened.
    run("INSERT INTO " + t + " VALUES (1)");
    Connection other;
    ASSERT_EQ(other.connect(conn_string()), SQL_SUCCESS);
    // Counts through the second connection, which only sees committed rows: 0 before SQLEndTran
    // and 1 after.
    auto count = [&] {
        Statement s(other);
        s.exec("SELECT COUNT(*) FROM " + t);
        return s.rows().at(0).at(0);
    };
    EXPECT_EQ(count(), "0");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, conn.handle(), SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(count(), "1");
    // Autocommit is switched back on, since conn uses it for the remaining steps of this test.
    SQLSetConnectAttrW(conn.handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                       0);
}

TEST_F(StatementTest, ValuesSentAtExecutionTime) {
    std::string t = unique("DAE");
    run("CREATE TABLE " + t + " (ID INTEGER, DOC CLOB(1M))");
    Statement s(conn);
    std::string doc(5000, 'x');
    doc += "é";
    // SQL_LEN_DATA_AT_EXEC defers the value. The pointer value 2 given as the parameter's buffer
    // is not data but a token, and SQLParamData hands it back to identify which parameter it
    // wants.
    SQLLEN ind = SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(doc.size()));
    int64_t id = 9;
    SQLLEN id_ind = 8;
    SQLBindParameter(s.handle(), 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 20, 0, &id, 8, &id_ind);
    SQLBindParameter(s.handle(), 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 1048576, 0,
                     reinterpret_cast<SQLPOINTER>(2), static_cast<SQLLEN>(doc.size()), &ind);
    // Execution runs in steps. exec stops with SQL_NEED_DATA. SQLParamData returns the token. Two
    // SQLPutData calls send 4096 bytes and then the rest, including the trailing "é". The final
    // SQLParamData runs the INSERT.
    ASSERT_EQ(s.exec("INSERT INTO " + t + " VALUES (?, ?)"), SQL_NEED_DATA);
    SQLPOINTER token = nullptr;
    ASSERT_EQ(SQLParamData(s.handle(), &token), SQL_NEED_DATA);
    EXPECT_EQ(token, reinterpret_cast<SQLPOINTER>(2));
    ASSERT_EQ(SQLPutData(s.handle(), doc.data(), 4096), SQL_SUCCESS);
    ASSERT_EQ(SQLPutData(s.handle(), doc.data() + 4096, static_cast<SQLLEN>(doc.size() - 4096)), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(s.handle(), &token), SQL_SUCCESS) << s.state();
    Statement q(conn);
    ASSERT_EQ(q.exec("SELECT DOC FROM " + t + " WHERE ID = 9"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(q.handle()), SQL_SUCCESS);
    EXPECT_EQ(q.text(1), doc);
}

TEST_F(StatementTest, StatementsAboveTheConfiguredLengthAreRefused) {
    ctl().configure("max_statement_units", "11");
    Statement s(conn);
    // "SELECT 1234" is 11 characters, exactly at the configured limit. One more digit exceeds it
    // and gives 54001.
    EXPECT_EQ(s.exec("SELECT 1234"), SQL_SUCCESS);  // exactly 11 units
    Statement t(conn);
    EXPECT_EQ(t.exec("SELECT 12345"), SQL_ERROR);
    EXPECT_EQ(t.state(), "54001");
}

TEST_F(StatementTest, ProcedureColumnsAnswerWithTheCatalogShape) {
    Statement s(conn);
    std::u16string schema = W("LIB"), proc = W("PROC");
    // Both name lengths are given in UTF-16 units. The result must have the catalog's 19 columns
    // even though no rows match.
    ASSERT_EQ(
        SQLProcedureColumnsW(s.handle(), nullptr, 0, wp(schema), static_cast<SQLSMALLINT>(schema.size()),
                             wp(proc), static_cast<SQLSMALLINT>(proc.size()), nullptr, 0),
        SQL_SUCCESS);
    SQLSMALLINT cols = 0;
    SQLNumResultCols(s.handle(), &cols);
    EXPECT_EQ(cols, 19);
    EXPECT_EQ(SQLFetch(s.handle()), SQL_NO_DATA);
}

// The names of the current result's columns.
std::vector<std::string> column_names(SQLHSTMT h) {
    SQLSMALLINT n = 0;
    SQLNumResultCols(h, &n);
    std::vector<std::string> out;
    for (SQLUSMALLINT c = 1; c <= n; ++c) {
        SQLWCHAR name[64];
        SQLSMALLINT len = 0;
        SQLDescribeColW(h, c, name, 64, &len, nullptr, nullptr, nullptr, nullptr);
        out.push_back(U(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(len)));
    }
    return out;
}

TEST_F(StatementTest, ForeignKeysAnswerAsDb2ForIsCatalogDoes) {
    const std::string lib = unique("FKLIB");
    run("CREATE TABLE " + lib + ".P (A INTEGER NOT NULL, B INTEGER NOT NULL, PRIMARY KEY (A, B))");
    run("CREATE TABLE " + lib + ".Q (ID INTEGER NOT NULL PRIMARY KEY)");
    run("CREATE TABLE " + lib + ".C (ID INTEGER NOT NULL, PB INTEGER, PA INTEGER, QID INTEGER REFERENCES " +
        lib + ".Q, CONSTRAINT C_P FOREIGN KEY (PA, PB) REFERENCES " + lib + ".P (A, B) ON DELETE CASCADE)");
    using Rows = std::vector<std::vector<std::string>>;
    // Keys of the table that holds them (by referenced table), or of those that refer to one.
    auto keys = [&](const char* pk_table, const char* fk_table) {
        Statement s(conn);
        std::u16string schema = W(lib), pk = W(pk_table ? pk_table : ""), fk = W(fk_table ? fk_table : "");
        EXPECT_EQ(
            SQLForeignKeysW(s.handle(), nullptr, 0, wp(schema), SQL_NTS, pk_table ? wp(pk) : nullptr, SQL_NTS,
                            nullptr, 0, wp(schema), SQL_NTS, fk_table ? wp(fk) : nullptr, SQL_NTS),
            SQL_SUCCESS)
            << s.state();
        EXPECT_EQ(column_names(s.handle()),
                  (std::vector<std::string>{"PKTABLE_CAT", "PKTABLE_SCHEM", "PKTABLE_NAME", "PKCOLUMN_NAME",
                                            "FKTABLE_CAT", "FKTABLE_SCHEM", "FKTABLE_NAME", "FKCOLUMN_NAME",
                                            "KEY_SEQ", "UPDATE_RULE", "DELETE_RULE", "FK_NAME", "PK_NAME",
                                            "DEFERRABILITY"}));
        return s.rows();
    };
    // Builds one expected row for table C. The catalog is "TESTSYS", the update rule is always
    // "3", the primary key name is "PK_" plus the parent's name, and the last column is "7".
    auto row = [&](const char* parent, const char* to, const char* from, const char* seq, const char* deleted,
                   const std::string& name) {
        return std::vector<std::string>{"TESTSYS",
                                        lib,
                                        parent,
                                        to,
                                        "TESTSYS",
                                        lib,
                                        "C",
                                        from,
                                        seq,
                                        "3",
                                        deleted,
                                        name,
                                        std::string("PK_") + parent,
                                        "7"};
    };
    // C_P pairs PA with A and PB with B, with KEY_SEQ following the parent key's order (A, B). It
    // declares ON DELETE CASCADE, giving delete rule "0". The unnamed QID key gets a generated
    // name and delete rule "3".
    const Rows held = {row("P", "A", "PA", "1", "0", "C_P"), row("P", "B", "PB", "2", "0", "C_P"),
                       row("Q", "ID", "QID", "1", "3", "Q_" + lib + "_C_QID_00001")};
    EXPECT_EQ(keys(nullptr, "C"), held);
    EXPECT_EQ(keys("P", nullptr), (Rows{held[0], held[1]}));
    EXPECT_EQ(keys("Q", "C"), (Rows{held[2]}));
    // P refers to no other table, so asking for keys held by P returns no rows.
    EXPECT_EQ(keys(nullptr, "P"), Rows{});
    Statement current(conn);
    // Both spellings of the special register return the current schema, while the quoted 'CURRENT
    // SCHEMA' stays plain text.
    ASSERT_EQ(current.exec("VALUES (CURRENT SCHEMA, CURRENT_SCHEMA, 'CURRENT SCHEMA')"), SQL_SUCCESS);
    EXPECT_EQ(current.rows(), (Rows{{"TESTUSER", "TESTUSER", "CURRENT SCHEMA"}}));
}

}  // namespace
