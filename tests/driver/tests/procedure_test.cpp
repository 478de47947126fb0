// Procedure bodies in SQL PL, as simple Db2 for i procedures are written, called through
// the driver manager the way the system calls them.
#include <array>

#include "odbc_client.h"

using namespace kdrv_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Each test gets a connection made in SetUp; a failed ASSERT there ends the test before its body
// runs.
class ProcedureTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Only a plain SQL_SUCCESS passes, so a connect that returns a warning fails the test.
        ASSERT_EQ(conn.connect(conn_string()), SQL_SUCCESS);
    }
    // The state of a statement that failed, "" when it succeeded.
    std::string run(const std::string& sql) {
        // A fresh statement per call keeps each statement's diagnostics separate; SQL_NO_DATA
        // counts as success because statements that touch no rows return it.
        Statement s(conn);
        SQLRETURN rc = s.exec(sql);
        return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA ? "" : s.state();
    }
    static std::string with(std::string text, const std::string& name, const std::string& value) {
        // Replaces every occurrence: with("A {T} {T}", "{T}", "X1") gives "A X1 X1".
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
        return text;
    }

    struct Called {
        std::string state;             // "" when the CALL succeeded
        std::vector<Rows> sets;        // the result sets, in order
        std::vector<std::string> out;  // the OUT values as text
    };
    // Calls `proc` with `in` for its IN parameters (in order) and text buffers for `outs`
    // OUT parameters after them.
    Called call(const std::string& proc, const std::vector<std::string>& in, size_t outs) {
        Called c;
        Statement s(conn);
        // The bound pointers point into these strings, so the vector is filled completely before
        // any binding (no reallocation afterwards) and lives until the execution ends.
        std::vector<std::u16string> values;
        for (const auto& v : in) values.push_back(W(v));
        // One indicator per parameter, IN parameters first and then OUT, with slot k belonging to
        // parameter k+1.
        std::vector<SQLLEN> ind(in.size() + outs);
        // Each OUT buffer holds 128 UTF-16 units; the column size of 127 leaves one unit for the
        // terminator.
        std::vector<std::array<char16_t, 128>> out(outs);
        SQLUSMALLINT n = 0;
        for (auto& v : values) {
            // The IN length is in bytes: "Acme" is 4 units, so 8.
            ind[n] = static_cast<SQLLEN>(v.size() * 2);
            SQLBindParameter(s.handle(), n + 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, v.size(), 0,
                             v.data(), ind[n], &ind[n]);
            ++n;
        }
        for (auto& buf : out) {
            // After execution the manager writes each OUT value's byte length, or SQL_NULL_DATA,
            // into its ind slot.
            SQLBindParameter(s.handle(), n + 1, SQL_PARAM_OUTPUT, SQL_C_WCHAR, SQL_VARCHAR, 127, 0,
                             buf.data(), sizeof buf, &ind[n]);
            ++n;
        }
        std::string markers;
        // For example, n=3 gives "?,?,?".
        for (size_t k = 0; k < n; ++k) markers += k ? ",?" : "?";
        SQLRETURN rc = s.exec("{CALL " + proc + "(" + markers + ")}");
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            c.state = s.state();
            return c;
        }
        // Checks the first result first, then each one SQLMoreResults moves to; results without
        // columns are not recorded, so sets holds only real result sets, in the order returned.
        do {
            SQLSMALLINT cols = 0;
            SQLNumResultCols(s.handle(), &cols);
            if (cols > 0) c.sets.push_back(s.rows());
        } while (SQL_SUCCEEDED(rc = SQLMoreResults(s.handle())));
        // The loop should end with SQL_NO_DATA; anything else fails the test, but the OUT values
        // are still read.
        EXPECT_EQ(rc, SQL_NO_DATA) << s.state();
        // OUT values are read only after every result has been consumed, because ODBC makes output
        // parameters available only once SQLMoreResults returns SQL_NO_DATA.
        for (size_t k = 0; k < outs; ++k) {
            SQLLEN i = ind[in.size() + k];
            // The byte length is halved to units: "130.49" comes back as i=12, so 6 units.
            c.out.push_back(i == SQL_NULL_DATA ? "<null>" : U(out[k].data(), static_cast<size_t>(i) / 2));
        }
        return c;
    }
    Connection conn;
};

// The procedure of the guide (docs/procedures.md), as written there.
constexpr const char* kCustomerOrders = R"(CREATE PROCEDURE PLIB.{P} (
    IN  P_CUSTOMER VARCHAR(30),
    OUT P_COUNT    INTEGER,
    OUT P_TOTAL    DECIMAL(11, 2))
DYNAMIC RESULT SETS 1
LANGUAGE SQL
BEGIN
    DECLARE ORDERS CURSOR WITH RETURN FOR
        SELECT ID, AMOUNT FROM PLIB.{T} WHERE CUSTOMER = P_CUSTOMER ORDER BY ID;
    SELECT COUNT(*), SUM(AMOUNT) INTO P_COUNT, P_TOTAL FROM PLIB.{T} WHERE CUSTOMER = P_CUSTOMER;
    OPEN ORDERS;
END)";

// The unique names keep this test's table and procedure from clashing with objects that other
// tests in the process create.
TEST_F(ProcedureTest, TheSqlPlProcedureOfTheGuideRunsAsWritten) {
    std::string t = unique("ORDERS"), p = unique("CUSTOMER_ORDERS");
    ASSERT_EQ(run("CREATE TABLE PLIB." + t +
                  " (ID INTEGER NOT NULL PRIMARY KEY, CUSTOMER VARCHAR(30), "
                  "AMOUNT DECIMAL(9, 2))"),
              "");
    ASSERT_EQ(run("INSERT INTO PLIB." + t +
                  " VALUES (101, 'Acme', 120.50), (102, 'Globex', 75.00), "
                  "(103, 'Acme', 9.99)"),
              "");
    ASSERT_EQ(run(with(with(kCustomerOrders, "{P}", p), "{T}", t)), "");

    // Orders 101 and 103 belong to Acme: the count is 2, the sum is 120.50 + 9.99 = 130.49, and
    // ORDER BY ID returns 101 before 103.
    Called acme = call("PLIB." + p, {"Acme"}, 2);
    ASSERT_EQ(acme.state, "");
    EXPECT_EQ(acme.sets, (std::vector<Rows>{{{"101", "120.50"}, {"103", "9.99"}}}));
    EXPECT_EQ(acme.out, (std::vector<std::string>{"2", "130.49"}));
    // no row: the cursor's set is empty, COUNT is 0 and SUM is NULL
    Called nobody = call("PLIB." + p, {"Initech"}, 2);
    ASSERT_EQ(nobody.state, "");
    // The cursor is opened even when it matches nothing, so one set with no rows is returned.
    EXPECT_EQ(nobody.sets, (std::vector<Rows>{{}}));
    EXPECT_EQ(nobody.out, (std::vector<std::string>{"0", "<null>"}));
}

TEST_F(ProcedureTest, BodyStatementsAndTheirErrors) {
    std::string t = unique("THREE");
    ASSERT_EQ(run("CREATE TABLE PLIB." + t + " (A INTEGER)"), "");
    ASSERT_EQ(run("INSERT INTO PLIB." + t + " VALUES (1), (2), (3)"), "");
    // An empty create_state means CREATE must succeed, and an empty call_state means the CALL must
    // succeed. In the cursor case, C2 is opened before C1, so its set comes first, and C3 has no
    // WITH RETURN, so it returns nothing. In the two COUNT cases, a bare A is the column, so every
    // row matches and the count is 3, while :A is the parameter 3, so one row matches. In the case
    // that sets A = 1 before OPEN, only rows 2 and 3 come back.
    struct Case {
        const char* name;
        std::string body;  // {T}: the table of three rows; the procedure is (IN A INTEGER, OUT R VARCHAR(40))
        std::string create_state;
        std::string call_state;
        std::vector<Rows> sets;
        std::string r;
    } cases[] = {
        {"variables",
         "DECLARE X INTEGER DEFAULT 5; DECLARE Y, Z VARCHAR(10); SET Y = 'y'; "
         "SET R = (X + A) || Y || COALESCE(Z, '-')",
         "",
         "",
         {},
         "8y-"},
        {"cursors in the order opened",
         "DECLARE C1 CURSOR WITH RETURN FOR SELECT 1 AS V; "
         "DECLARE C2 CURSOR WITH HOLD WITH RETURN TO CLIENT FOR SELECT 2 AS V FOR READ ONLY; "
         "DECLARE C3 CURSOR FOR SELECT 3 AS V; OPEN C2; OPEN C1; OPEN C3; SET R = 'x'",
         "",
         "",
         {{{"2"}}, {{"1"}}},
         "x"},
        {"a closed cursor returns nothing",
         "DECLARE C1 CURSOR WITH RETURN FOR SELECT 1 AS V; "
         "DECLARE C2 CURSOR WITH RETURN FOR SELECT 2 AS V; "
         "OPEN C1; OPEN C2; CLOSE C1",
         "",
         "",
         {{{"2"}}},
         "<null>"},
        {"the cursor reads the variables of its OPEN",
         "DECLARE C CURSOR WITH RETURN FOR SELECT A FROM PLIB.{T} "
         "WHERE A > :A; SET A = 1; OPEN C",
         "",
         "",
         {{{"2"}, {"3"}}},
         "<null>"},
        {"a column comes before a parameter",
         "SELECT COUNT(*) INTO R FROM PLIB.{T} WHERE A = A",
         "",
         "",
         {},
         "3"},
        {"a marker names the parameter",
         "SELECT COUNT(*) INTO R FROM PLIB.{T} WHERE A = :A",
         "",
         "",
         {},
         "1"},
        {"a name that starts with @",
         "DECLARE @V VARCHAR(5) DEFAULT 'at'; SET @V = @V || '!'; SELECT @V INTO R",
         "",
         "",
         {},
         "at!"},
        {"no row leaves the target",
         "SET R = 'kept'; SELECT 'x' INTO R FROM PLIB.{T} WHERE 1 = 0",
         "",
         "",
         {},
         "kept"},
        {"the stand-in's own form",
         "SELECT A FROM PLIB.{T} WHERE A < :A ORDER BY A; SET R = 'own'",
         "",
         "",
         {{{"1"}, {"2"}}},
         "own"},
        {"more than one row", "SELECT A INTO R FROM PLIB.{T}", "", "21000", {}, ""},
        {"more targets than columns", "SELECT 1 INTO R, A", "", "07001", {}, ""},
        {"an undeclared cursor", "OPEN NOPE", "", "34000", {}, ""},
        {"a cursor opened twice",
         "DECLARE C CURSOR WITH RETURN FOR SELECT 1; OPEN C; OPEN C",
         "",
         "24502",
         {},
         ""},
        {"an unknown target", "SET NOPE = 1", "", "42703", {}, ""},
        {"a variable named like a parameter", "DECLARE A INTEGER", "", "42734", {}, ""},
        {"a control statement", "IF A > 0 THEN SET R = 'x'; END IF", "42601", "", {}, ""},
        {"a handler", "DECLARE CONTINUE HANDLER FOR SQLEXCEPTION SET R = 'x'", "42601", "", {}, ""},
        {"a variable of no known type", "DECLARE X WHATEVER", "42601", "", {}, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string p = unique("BODY");
        // The body is wrapped in BEGIN ... END with "; " added, so case bodies leave off their
        // last semicolon.
        std::string created =
            run("CREATE PROCEDURE PLIB." + p + " (IN A INTEGER, OUT R VARCHAR(40)) LANGUAGE SQL BEGIN " +
                with(k.body, "{T}", t) + "; END");
        EXPECT_EQ(created, k.create_state);
        // A procedure refused at creation has nothing to call.
        if (!created.empty()) continue;
        // The IN parameter A is always bound as the text "3".
        Called c = call("PLIB." + p, {"3"}, 1);
        EXPECT_EQ(c.state, k.call_state);
        // A failed call has no sets or OUT value to compare, so the r of failing cases is never
        // checked.
        if (!c.state.empty()) continue;
        EXPECT_EQ(c.sets, k.sets);
        EXPECT_EQ(c.out, std::vector<std::string>{k.r});
    }
}

}  // namespace
