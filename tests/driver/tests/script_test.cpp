// Scripted behaviour on statements: failures with and without records, warnings,
// timeouts, delays with cancellation, SQL_NO_TOTAL, and rules on single entry points.
#include <atomic>
#include <thread>

#include "odbc_client.h"

using namespace kdrv_test;

namespace {

// Each test gets a connection made in SetUp.
class ScriptTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(conn.connect(conn_string()), SQL_SUCCESS);
    }
    Connection conn;
};

TEST_F(ScriptTest, StatementFaultsMatchedByText) {
    struct Case {
        const char* directive;
        SQLRETURN rc;
        const char* state;
        SQLINTEGER native;
        const char* message;
    } cases[] = {
        {"fail match=FROM_ME state=42601 native=-104 message=\"Token X was not valid.\"", SQL_ERROR, "42601",
         -104, "Token X was not valid."},
        {"fail match=FROM_ME state=57033 native=-913", SQL_ERROR, "57033", -913, nullptr},
        {"nodiag match=FROM_ME", SQL_ERROR, "<none>", 0, nullptr},
        {"timeout match=FROM_ME", SQL_ERROR, "HYT00", -666, nullptr},
        {"info match=FROM_ME message=\"careful\"", SQL_SUCCESS_WITH_INFO, "01000", 0, "careful"},
        {"fail match=FROM_ME rc=-2", SQL_INVALID_HANDLE, nullptr, 0, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.directive);
        // Resetting before each case keeps a rule left over from the previous case from firing.
        ctl().reset();
        int id = ctl().script(k.directive);
        {
            // A statement whose text lacks the match word must pass untouched; its scope frees it
            // before s is created.
            Statement other(conn);
            EXPECT_EQ(other.exec("SELECT 2 AS NOT_THIS"), SQL_SUCCESS);  // text does not match
        }
        Statement s(conn);
        ASSERT_EQ(s.exec("SELECT 1 AS FROM_ME"), k.rc);
        // A null state marks the SQL_INVALID_HANDLE case, which is given no diagnostic records, so
        // none are checked.
        if (k.state) {
            auto d = diags(SQL_HANDLE_STMT, s.handle());
            if (std::string(k.state) == "<none>") {
                EXPECT_TRUE(d.empty());
            } else {
                ASSERT_FALSE(d.empty());
                EXPECT_EQ(d[0].state, k.state);
                EXPECT_EQ(d[0].native, k.native);
                if (k.message) {
                    EXPECT_EQ(d[0].message, k.message);
                }
            }
        }
        // The rule fired once in total, since the non-matching statement did not count.
        EXPECT_EQ(ctl().rule_fired(id), 1);
        Statement again(conn);
        // With no times given, a rule fires once, so the same text now succeeds.
        EXPECT_EQ(again.exec("SELECT 1 AS FROM_ME"), SQL_SUCCESS);  // one time only
    }
}

TEST_F(ScriptTest, ALockConflictThatClearsAfterTwoTries) {
    // times=2: the first two matching executions fail and the third, on its own statement,
    // succeeds.
    ctl().script("fail match=LOCKED_ROW state=57033 native=-913 times=2");
    std::vector<SQLRETURN> got;
    for (int i = 0; i < 3; ++i) {
        Statement s(conn);
        got.push_back(s.exec("SELECT 'LOCKED_ROW'"));
    }
    EXPECT_EQ(got, (std::vector<SQLRETURN>{SQL_ERROR, SQL_ERROR, SQL_SUCCESS}));
}

TEST_F(ScriptTest, SkipLetsEarlierCallsPassAndAlwaysNeverRunsOut) {
    // skip=1 lets the first fetch through, and times=always keeps failing after that, even though
    // rows remain.
    ctl().script("fail on=SQLFetch skip=1 times=always state=HY000");
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3"), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(s.handle()), SQL_ERROR);
    EXPECT_EQ(SQLFetch(s.handle()), SQL_ERROR);
}

TEST_F(ScriptTest, EntryPointRulesReachTheirFunctionOnly) {
    struct Case {
        const char* directive;
        const char* function;
    } cases[] = {
        {"fail on=SQLNumResultCols", "SQLNumResultCols"},
        {"fail on=SQLDescribeColW", "SQLDescribeColW"},
        {"fail on=SQLFetch match=ONLY_THIS", "SQLFetch"},
        {"fail on=SQLGetData column=1 ctype=-8", "SQLGetData"},
        {"fail on=SQLRowCount", "SQLRowCount"},
        {"fail on=SQLMoreResults", "SQLMoreResults"},
        {"fail on=SQLFreeHandle match=ONLY_THIS", "SQLFreeHandle"},
    };
    // Every function runs on one handle in a fixed order, and only the function the rule names may
    // return SQL_ERROR.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.directive);
        ctl().reset();
        ctl().script(k.directive);
        SQLHSTMT h = SQL_NULL_HSTMT;
        // A raw handle is used instead of Statement so the test can see what SQLFreeHandle returns
        // and free the handle again if it fails.
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, conn.handle(), &h), SQL_SUCCESS);
        std::u16string sql = W("SELECT 'ONLY_THIS' AS A");
        ASSERT_EQ(SQLExecDirectW(h, wp(sql), SQL_NTS), SQL_SUCCESS);
        std::map<std::string, SQLRETURN> rc;
        SQLSMALLINT n = 0;
        rc["SQLNumResultCols"] = SQLNumResultCols(h, &n);
        rc["SQLDescribeColW"] =
            SQLDescribeColW(h, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        rc["SQLFetch"] = SQLFetch(h);
        // Rules without times fire once, so this retry reaches the row before SQLGetData; its
        // result is left out of the check.
        if (rc["SQLFetch"] == SQL_ERROR) rc["SQLFetch2"] = SQLFetch(h);
        char16_t buf[16];
        SQLLEN ind = 0;
        rc["SQLGetData"] = SQLGetData(h, 1, SQL_C_WCHAR, buf, sizeof buf, &ind);
        SQLLEN count = 0;
        rc["SQLRowCount"] = SQLRowCount(h, &count);
        rc["SQLMoreResults"] = SQLMoreResults(h);
        rc["SQLFreeHandle"] = SQLFreeHandle(SQL_HANDLE_STMT, h);
        // A failed free is repeated so the handle is not left allocated.
        if (rc["SQLFreeHandle"] == SQL_ERROR) SQLFreeHandle(SQL_HANDLE_STMT, h);
        for (const auto& [fn, r] : rc) {
            if (fn == "SQLFetch2") continue;
            if (fn == k.function)
                EXPECT_EQ(r, SQL_ERROR) << fn;
            else
                EXPECT_NE(r, SQL_ERROR) << fn;
        }
    }
}

TEST_F(ScriptTest, WideReadThatYieldsNothingLeavesTheCharacterReread) {
    // the shape of a character LOB that a driver does not give in wide form
    ctl().script("nodiag on=SQLGetData ctype=-8 rc=100");
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT 'narrow'"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
    char16_t wide[16];
    SQLLEN ind = 0;
    EXPECT_EQ(SQLGetData(s.handle(), 1, SQL_C_WCHAR, wide, sizeof wide, &ind), SQL_NO_DATA);
    char narrow[16];
    ASSERT_EQ(SQLGetData(s.handle(), 1, SQL_C_CHAR, narrow, sizeof narrow, &ind), SQL_SUCCESS);
    EXPECT_EQ(std::string(narrow), "narrow");
}

TEST_F(ScriptTest, NoTotalWhileTheValueDoesNotFit) {
    // While the remaining value does not fit in the buffer, the indicator reports SQL_NO_TOTAL
    // instead of a length.
    ctl().script("nototal match=NO_TOTAL_HERE");
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT 'abcdefghij' AS NO_TOTAL_HERE"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s.handle()), SQL_SUCCESS);
    std::vector<SQLLEN> inds;
    std::u16string acc;
    for (;;) {
        // Ten bytes hold four characters plus a terminator, so "abcdefghij" arrives as abcd and
        // efgh (SQL_NO_TOTAL) and then ij with ind 4 bytes; acc += buf relies on that terminator.
        char16_t buf[5];  // four characters per piece
        SQLLEN ind = 0;
        SQLRETURN rc = SQLGetData(s.handle(), 1, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        inds.push_back(ind);
        acc += buf;
    }
    EXPECT_EQ(inds, (std::vector<SQLLEN>{SQL_NO_TOTAL, SQL_NO_TOTAL, 4}));
    EXPECT_EQ(acc, u"abcdefghij");
}

TEST_F(ScriptTest, DelayedStatementIsCancelledFromAnotherThread) {
    // A 60-second delay makes sure the statement is still running while cancel is tried.
    ctl().script("delay match=SLOW_ONE ms=60000");
    Statement s(conn);
    std::atomic<bool> finished{false};
    SQLRETURN rc = 0;
    // finished is atomic because two threads use it; rc is read only after join, which orders the
    // write before the read.
    std::thread runner([&] {
        rc = s.exec("SELECT 'SLOW_ONE'");
        finished = true;
    });
    // SQLCancel only acts on a running statement; keep asking until it has stopped.
    while (!finished) {
        // Retried every 10 ms until the runner returns, since a cancel sent before execution
        // starts has no effect.
        SQLCancel(s.handle());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runner.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(s.state(), "HY008");
}

TEST_F(ScriptTest, CancelOfAnIdleStatementLeavesTheNextExecutionAlone) {
    Statement s(conn);
    ASSERT_EQ(s.exec("SELECT 1"), SQL_SUCCESS);
    ctl().clear_log();
    // Cancelling an idle statement succeeds, is logged with running=0, and must not cancel the
    // next execution.
    EXPECT_EQ(SQLCancel(s.handle()), SQL_SUCCESS);
    EXPECT_NE(ctl().call_log().find("SQLCancel S"), std::string::npos);
    EXPECT_NE(ctl().call_log().find("running=0"), std::string::npos);
    EXPECT_EQ(s.exec("SELECT 2"), SQL_SUCCESS);
    EXPECT_EQ(s.rows(), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(ScriptTest, QueryTimeoutEndsADelayedStatement) {
    ctl().script("delay match=SLOW_TWO ms=60000");
    Statement s(conn);
    // A one-second timeout ends the 60-second delay with HYT00.
    SQLSetStmtAttrW(s.handle(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    EXPECT_EQ(s.exec("SELECT 'SLOW_TWO'"), SQL_ERROR);
    EXPECT_EQ(s.state(), "HYT00");
}

TEST_F(ScriptTest, ADelayedStatementStillSucceedsAndTheLogNamesTheDelay) {
    // A short delay still lets the statement succeed, and the log records the delay in
    // milliseconds.
    ctl().script("delay match=SHORT_WAIT ms=20");
    ctl().clear_log();
    Statement s(conn);
    EXPECT_EQ(s.exec("SELECT 'SHORT_WAIT'"), SQL_SUCCESS);
    EXPECT_NE(ctl().call_log().find("delay_ms=20"), std::string::npos);
}

TEST_F(ScriptTest, DirectivesWithMistakesAreRefused) {
    for (const char* bad : {"explode", "fail state=123", "fail times=0", "fail nokey", "delay", "dead",
                            "fail message=\"open", "fail unknown=1", "dead conn=999999"}) {
        SCOPED_TRACE(bad);
        // Each malformed directive must throw std::invalid_argument rather than be accepted.
        EXPECT_THROW(ctl().script(bad), std::invalid_argument);
    }
    EXPECT_THROW(ctl().configure("no_such_key", "1"), std::invalid_argument);
}

TEST_F(ScriptTest, TheCallLogRecordsCallsInOrderWithTheirArguments) {
    ctl().clear_log();
    SQLHSTMT h = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, conn.handle(), &h), SQL_SUCCESS);
    // The double quotes inside the SQL check how the log escapes them.
    std::u16string sql = W("SELECT \"x\" AS Q, ? AS P");
    int64_t v = 5;
    SQLLEN ind = 8;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 20, 0, &v, 8, &ind);
    ASSERT_EQ(SQLExecDirectW(h, wp(sql), static_cast<SQLINTEGER>(sql.size())), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(h), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(h), SQL_NO_DATA);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    std::string log = ctl().call_log();
    std::vector<std::string> expected = {
        "SQLAllocHandle C", "SQLBindParameter S", "SQLExecDirectW S",
        "SQLFetch S",       "SQLFetch S",         "SQLFreeHandle S",
    };
    size_t pos = 0;
    for (const auto& e : expected) {
        // Each entry is searched for after the previous match, and pos = at + 1 makes the second
        // "SQLFetch S" a later occurrence than the first.
        size_t at = log.find(e, pos);
        ASSERT_NE(at, std::string::npos) << e << " after " << pos << "\n" << log;
        pos = at + 1;
    }
    // The log entry gives the length in UTF-16 units and backslash-escapes the quotes inside the
    // SQL text.
    EXPECT_NE(log.find("rc=0 len=" + std::to_string(sql.size()) + " sql=\"SELECT \\\"x\\\" AS Q, ? AS P\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SQLFetch S"), std::string::npos);
    EXPECT_NE(log.find("rc=100"), std::string::npos);
}

}  // namespace
