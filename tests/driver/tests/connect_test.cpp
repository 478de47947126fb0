// Connecting through the driver manager: the connection string the system builds, the
// driver names it looks for, refused logins, handle counts and the call log.
#include <thread>

#include "odbc_client.h"

using namespace kdrv_test;

namespace {

// Each registered name in the list must reach the driver through the driver manager. On failure
// the message shows the first diagnostic state.
TEST_F(DriverTest, EachRegisteredDriverNameLoadsTheStandIn) {
    for (const char* name :
         {"IBM i Access ODBC Driver", "iSeries Access ODBC Driver", "Client Access ODBC Driver (32-bit)"}) {
        SCOPED_TRACE(name);
        Connection c;
        ASSERT_EQ(c.connect(conn_string("TESTSYS", "TESTUSER", "TESTPWD", name)), SQL_SUCCESS)
            << first_state(SQL_HANDLE_DBC, c.handle());
    }
}

// One case of ConnectionStringsAndRefusals: users is a "USER:PASSWORD" entry, and state is empty
// for cases expected to connect.
struct ConnectCase {
    const char* what;
    std::string users;  // configured before connecting
    std::string conn;
    SQLRETURN rc;
    const char* state;  // first diagnostic when the connect fails
};

TEST_F(DriverTest, ConnectionStringsAndRefusals) {
    // User and system names match in any letter case, but passwords must match exactly. In a
    // braced value "}}" stands for one "}", so "p;w}}d" is the password "p;w}d". A missing or
    // unknown user gives 28000, and a missing or unknown system gives 08001.
    const ConnectCase cases[] = {
        {"exact form", "TESTUSER:TESTPWD", conn_string(), SQL_SUCCESS, ""},
        {"user name in lower case", "TESTUSER:TESTPWD", conn_string("TESTSYS", "testuser"), SQL_SUCCESS, ""},
        {"system name in lower case", "TESTUSER:TESTPWD", conn_string("testsys"), SQL_SUCCESS, ""},
        {"braced password with ; and doubled }", "U2:p;w}d", conn_string("TESTSYS", "U2", "p;w}}d"),
         SQL_SUCCESS, ""},
        {"password starting with {", "U3:{x", conn_string("TESTSYS", "U3", "{x"), SQL_SUCCESS, ""},
        {"plain values", "TESTUSER:TESTPWD",
         "DRIVER={IBM i Access ODBC Driver};SYSTEM=TESTSYS;UID=TESTUSER;PWD=TESTPWD;", SQL_SUCCESS, ""},
        {"wrong password", "TESTUSER:TESTPWD", conn_string("TESTSYS", "TESTUSER", "nope"), SQL_ERROR,
         "28000"},
        {"password differs in case", "TESTUSER:TESTPWD", conn_string("TESTSYS", "TESTUSER", "testpwd"),
         SQL_ERROR, "28000"},
        {"unknown user", "TESTUSER:TESTPWD", conn_string("TESTSYS", "NOBODY", "TESTPWD"), SQL_ERROR, "28000"},
        {"no user", "TESTUSER:TESTPWD", "DRIVER={IBM i Access ODBC Driver};SYSTEM={TESTSYS};", SQL_ERROR,
         "28000"},
        {"unknown system", "TESTUSER:TESTPWD", conn_string("NOSUCHSYS"), SQL_ERROR, "08001"},
        {"no system", "TESTUSER:TESTPWD", "DRIVER={IBM i Access ODBC Driver};UID={TESTUSER};PWD={TESTPWD};",
         SQL_ERROR, "08001"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The user list is set again for each case, since the cases configure different users.
        ctl().configure("users", k.users);
        Connection c;
        ASSERT_EQ(c.connect(k.conn), k.rc);
        // Each refusal must carry a negative native code and the driver's message prefix in its
        // first record.
        if (k.rc == SQL_ERROR) {
            auto d = diags(SQL_HANDLE_DBC, c.handle());
            ASSERT_FALSE(d.empty());
            EXPECT_EQ(d[0].state, k.state);
            EXPECT_LT(d[0].native, 0);
            EXPECT_NE(d[0].message.find("[IBM][System i Access ODBC Driver]"), std::string::npos)
                << d[0].message;
        }
    }
}

TEST_F(DriverTest, RefusedPasswordIsNotInTheMessage) {
    Connection c;
    ASSERT_EQ(c.connect(conn_string("TESTSYS", "TESTUSER", "s3cr3t-value")), SQL_ERROR);
    auto d = diags(SQL_HANDLE_DBC, c.handle());
    ASSERT_FALSE(d.empty());
    // The password that was tried must not appear anywhere in the refusal's text.
    EXPECT_EQ(d[0].message.find("s3cr3t-value"), std::string::npos);
}

TEST_F(DriverTest, LoginTimeoutArrivesBeforeTheConnectAndTheLogShowsBoth) {
    // Clearing the log first keeps calls from earlier tests out of the searches below.
    ctl().clear_log();
    Connection c;
    SQLSetConnectAttrW(c.handle(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(7), 0);
    ASSERT_EQ(c.connect(conn_string()), SQL_SUCCESS);
    std::string log = ctl().call_log();
    auto attr = log.find("SQLSetConnectAttrW C");
    auto conn = log.find("SQLDriverConnectW C");
    ASSERT_NE(attr, std::string::npos) << log;
    ASSERT_NE(conn, std::string::npos) << log;
    EXPECT_LT(attr, conn);
    // 103 is the ODBC value of SQL_ATTR_LOGIN_TIMEOUT. The search starts at the attribute's entry
    // so it matches that call's record.
    EXPECT_NE(log.find("attr=103 value=7", attr), std::string::npos) << log;
    // The connection string must reach the driver exactly as passed, quoted in the log.
    EXPECT_NE(log.find("in=\"" + conn_string() + "\"", conn), std::string::npos) << log;
}

TEST_F(DriverTest, LoginTimeoutEndsAScriptedSlowConnect) {
    // The scripted 60000 ms delay is far longer than the 1-second login timeout set below, so the
    // connect must end with HYT00 rather than wait out the delay.
    ctl().script("delay on=connect ms=60000");
    Connection c;
    SQLSetConnectAttrW(c.handle(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    ASSERT_EQ(c.connect(conn_string()), SQL_ERROR);
    EXPECT_EQ(first_state(SQL_HANDLE_DBC, c.handle()), "HYT00");
}

TEST_F(DriverTest, HandleCountsFollowAllocationAndRelease) {
    // The driver manager allocates the driver's connection handle at connect time and frees
    // it again when the connect fails; the counts are the driver's own handles.
    long dbc0 = ctl().open_handles("dbc"), stmt0 = ctl().open_handles("stmt"),
         conn0 = ctl().open_handles("connected");
    {
        // Counts are compared to the values taken at the start, so handles already open before the
        // test don't matter.
        Connection a, b;
        ASSERT_EQ(a.connect(conn_string()), SQL_SUCCESS);
        EXPECT_EQ(ctl().open_handles("dbc"), dbc0 + 1);
        EXPECT_EQ(ctl().open_handles("connected"), conn0 + 1);
        EXPECT_GE(ctl().open_handles("env"), 1);
        {
            Statement s1(a), s2(a);
            EXPECT_EQ(ctl().open_handles("stmt"), stmt0 + 2);
        }
        // Leaving the inner scope frees both statements, so the count returns to its starting
        // value.
        EXPECT_EQ(ctl().open_handles("stmt"), stmt0);
        ASSERT_EQ(b.connect(conn_string("TESTSYS", "TESTUSER", "bad")), SQL_ERROR);
        EXPECT_EQ(ctl().open_handles("dbc"), dbc0 + 1);
        EXPECT_EQ(ctl().open_handles("connected"), conn0 + 1);
    }
    EXPECT_EQ(ctl().open_handles("dbc"), dbc0);
    EXPECT_EQ(ctl().open_handles("stmt"), stmt0);
    EXPECT_EQ(ctl().open_handles("connected"), conn0);
    // An unknown handle kind gives -1 rather than a count.
    EXPECT_EQ(ctl().open_handles("nonsense"), -1);
}

TEST_F(DriverTest, DisconnectWithAStatementStillAllocatedLeavesNoStatement) {
    long stmt0 = ctl().open_handles("stmt");
    Connection c;
    ASSERT_EQ(c.connect(conn_string()), SQL_SUCCESS);
    SQLHSTMT s = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, c.handle(), &s), SQL_SUCCESS);
    EXPECT_EQ(ctl().open_handles("stmt"), stmt0 + 1);
    // The statement was allocated directly and never freed; disconnecting must free it, and
    // afterwards the same connection handle can connect again.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDisconnect(c.handle())));
    EXPECT_EQ(ctl().open_handles("stmt"), stmt0);
    EXPECT_EQ(c.connect(conn_string()), SQL_SUCCESS);  // the handle is usable again
}

TEST_F(DriverTest, ConnectionDeadFollowsTheScript) {
    Connection a, b;
    ASSERT_EQ(a.connect(conn_string()), SQL_SUCCESS);
    long id_a = ctl().last_connection_id();
    ASSERT_EQ(b.connect(conn_string()), SQL_SUCCESS);
    auto dead = [](const Connection& c) {
        // 99 is neither SQL_CD_TRUE nor SQL_CD_FALSE, so a read that writes nothing fails the
        // comparisons.
        SQLUINTEGER v = 99;
        SQLINTEGER len = 0;
        EXPECT_EQ(SQLGetConnectAttrW(c.handle(), SQL_ATTR_CONNECTION_DEAD, &v, sizeof v, &len), SQL_SUCCESS);
        return v;
    };
    EXPECT_EQ(dead(a), SQL_CD_FALSE);
    // Liveness is scripted either for one connection id or for all. Marking a as dead leaves b
    // alive, and a statement on a then fails with 08S01.
    EXPECT_EQ(ctl().script("dead conn=" + std::to_string(id_a)), 0);
    EXPECT_EQ(dead(a), SQL_CD_TRUE);
    EXPECT_EQ(dead(b), SQL_CD_FALSE);
    {
        Statement s(a);
        EXPECT_EQ(s.exec("SELECT 1"), SQL_ERROR);
        EXPECT_EQ(s.state(), "08S01");
    }
    ctl().script("alive conn=all");
    EXPECT_EQ(dead(a), SQL_CD_FALSE);
    ctl().script("dead conn=all");
    EXPECT_EQ(dead(a), SQL_CD_TRUE);
    EXPECT_EQ(dead(b), SQL_CD_TRUE);
    // a connection opened afterwards is alive
    Connection c;
    ASSERT_EQ(c.connect(conn_string()), SQL_SUCCESS);
    EXPECT_EQ(dead(c), SQL_CD_FALSE);
}

TEST_F(DriverTest, ScriptedConnectFailures) {
    struct Case {
        const char* directive;
        SQLRETURN rc;
        const char* state;
    } cases[] = {
        {"fail on=connect state=08001 native=-10060 message=\"host did not answer\"", SQL_ERROR, "08001"},
        {"nodiag on=connect", SQL_ERROR, "<none>"},
        {"fail on=connect system=TESTSYS state=HYT00", SQL_ERROR, "HYT00"},
        {"info on=connect", SQL_SUCCESS_WITH_INFO, "01000"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.directive);
        ctl().reset();
        int id = ctl().script(k.directive);
        Connection c;
        ASSERT_EQ(c.connect(conn_string()), k.rc);
        EXPECT_EQ(first_state(SQL_HANDLE_DBC, c.handle()), k.state);
        EXPECT_EQ(ctl().rule_fired(id), 1);
        Connection again;  // the rule was for the next connect only
        EXPECT_EQ(again.connect(conn_string()), SQL_SUCCESS);
    }
    ctl().reset();
    ctl().script("fail on=connect system=OTHERSYS");
    Connection c;
    EXPECT_EQ(c.connect(conn_string()), SQL_SUCCESS);  // another system's rule does not match
}

TEST_F(DriverTest, LivenessReadCanBeScriptedToFail) {
    Connection c;
    ASSERT_EQ(c.connect(conn_string()), SQL_SUCCESS);
    // The scripted failure takes only the first SQLGetConnectAttrW call; the second read succeeds.
    ctl().script("fail on=SQLGetConnectAttr state=HY000");
    SQLUINTEGER v = 0;
    EXPECT_EQ(SQLGetConnectAttrW(c.handle(), SQL_ATTR_CONNECTION_DEAD, &v, sizeof v, nullptr), SQL_ERROR);
    EXPECT_EQ(SQLGetConnectAttrW(c.handle(), SQL_ATTR_CONNECTION_DEAD, &v, sizeof v, nullptr), SQL_SUCCESS);
}

// Eight threads each open their own connection and insert 40 rows, counting the table after each
// insert. Any failed connect or statement is counted, and the table must end with 8 × 40 = 320
// rows.
TEST_F(DriverTest, ManyConnectionsWriteAndReadOneSystemConcurrently) {
    std::string table = unique("CONC");
    {
        Connection c;
        ASSERT_EQ(c.connect(conn_string()), SQL_SUCCESS);
        Statement s(c);
        ASSERT_EQ(s.exec("CREATE TABLE " + table + " (WORKER INTEGER, N INTEGER)"), SQL_SUCCESS) << s.state();
    }
    constexpr int kThreads = 8, kRows = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value so each thread keeps its own worker number; everything else,
        // including the atomic failures counter that all threads update, is captured by reference.
        threads.emplace_back([&, t] {
            Connection c;
            if (c.connect(conn_string()) != SQL_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRows; ++i) {
                Statement s(c);
                if (!SQL_SUCCEEDED(s.exec("INSERT INTO " + table + " VALUES (" + std::to_string(t) + ", " +
                                          std::to_string(i) + ")")))
                    ++failures;
                Statement q(c);
                if (!SQL_SUCCEEDED(q.exec("SELECT COUNT(*) FROM " + table))) ++failures;
            }
        });
    }
    // Every thread is joined before failures is read, so its final count includes every thread.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    Connection c;
    ASSERT_EQ(c.connect(conn_string()), SQL_SUCCESS);
    Statement s(c);
    ASSERT_EQ(s.exec("SELECT COUNT(*) FROM " + table), SQL_SUCCESS);
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{std::to_string(kThreads * kRows)}}));
}

}  // namespace
