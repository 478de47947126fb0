// Ending handles the driver refuses to end: one more try, then a log record
// for what stays, and a statement that stays goes with its connection.
#include "core/handle_release.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/pool.h"
#include "core/statement.h"
#include "standin_pool.h"

namespace kestrune {
namespace {

// The few entries the release code calls, answering from queues of return
// codes (success once a queue is empty), with one diagnostic record per failure.
struct Refusals {
    std::deque<SQLRETURN> disconnect;
    std::deque<SQLRETURN> free;
    std::vector<std::string> calls;
};
Refusals* g_refusals = nullptr;
std::vector<std::string>* g_records = nullptr;

SQLRETURN next(std::deque<SQLRETURN>& queue) {
    if (queue.empty()) return SQL_SUCCESS;
    const SQLRETURN rc = queue.front();
    queue.pop_front();
    return rc;
}

SQLRETURN SQL_API fake_disconnect(SQLHDBC) {
    g_refusals->calls.push_back("Disconnect");
    return next(g_refusals->disconnect);
}

SQLRETURN SQL_API fake_free(SQLSMALLINT type, SQLHANDLE) {
    g_refusals->calls.push_back(type == SQL_HANDLE_DBC ? "FreeDbc" : "FreeStmt");
    return next(g_refusals->free);
}

// One record, "08S01" with the text "link down", on whatever handle asks.
SQLRETURN SQL_API fake_diag(SQLSMALLINT, SQLHANDLE, SQLSMALLINT number, SQLWCHAR* state, SQLINTEGER* native,
                            SQLWCHAR* message, SQLSMALLINT, SQLSMALLINT* length) {
    g_refusals->calls.push_back("GetDiagRec");
    if (number > 1) return SQL_NO_DATA;
    const std::u16string s = u"08S01", m = u"link down PWD=s3cret";
    std::copy(s.begin(), s.end(), state);
    std::copy(m.begin(), m.end(), message);
    message[m.size()] = 0;
    *native = -1;
    *length = static_cast<SQLSMALLINT>(m.size());
    return SQL_SUCCESS;
}

void capture(LogLevel level, std::string_view target, std::string_view message) noexcept {
    g_records->push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " +
                         std::string(message));
}

class HandleReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_refusals = &refusals_;
        g_records = &records_;
        set_log_sink(&capture);
        override_.set(&OdbcApi::SQLDisconnect, &fake_disconnect)
            .set(&OdbcApi::SQLFreeHandle, &fake_free)
            .set(&OdbcApi::SQLGetDiagRecW, &fake_diag);
    }
    void TearDown() override {
        set_log_sink(nullptr);
        g_refusals = nullptr;
        g_records = nullptr;
    }

    Refusals refusals_;
    std::vector<std::string> records_;
    ScopedOdbcOverride override_;
};

SQLHDBC const kConnection = reinterpret_cast<SQLHDBC>(0xC0);
SQLHSTMT const kStatement = reinterpret_cast<SQLHSTMT>(0x57);

TEST_F(HandleReleaseTest, AConnectionIsClosedOnTheSecondTryOrLeftAndLoggedOnce) {
    const std::string link_down = "error de consulta [08S01]: link down PWD=***";
    const struct {
        const char* what;
        std::deque<SQLRETURN> disconnect;
        std::deque<SQLRETURN> free;
        std::vector<std::string> calls;
        std::vector<std::string> records;
    } cases[] = {
        {"both end at once", {}, {}, {"Disconnect", "FreeDbc"}, {}},
        {"a warning is a success",
         {SQL_SUCCESS_WITH_INFO},
         {SQL_SUCCESS_WITH_INFO},
         {"Disconnect", "FreeDbc"},
         {}},
        {"disconnect refused once", {SQL_ERROR}, {}, {"Disconnect", "Disconnect", "FreeDbc"}, {}},
        {"free refused once", {}, {SQL_ERROR}, {"Disconnect", "FreeDbc", "FreeDbc"}, {}},
        // Still connected: never freed, which the driver manager would refuse.
        {"disconnect refused twice",
         {SQL_ERROR, SQL_INVALID_HANDLE},
         {},
         {"Disconnect", "Disconnect", "GetDiagRec", "GetDiagRec"},
         {"30 kestrune close: la conexion ODBC no se pudo desconectar y queda abierta: " + link_down}},
        {"free refused twice",
         {},
         {SQL_ERROR, SQL_ERROR},
         {"Disconnect", "FreeDbc", "FreeDbc", "GetDiagRec", "GetDiagRec"},
         {"30 kestrune close: el handle de la conexion ODBC no se pudo liberar: " + link_down}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refusals_ = Refusals{c.disconnect, c.free, {}};
        records_.clear();
        close_connection_handle(kConnection);
        EXPECT_EQ(refusals_.calls, c.calls);
        EXPECT_EQ(records_, c.records);
    }
}

TEST_F(HandleReleaseTest, AStatementRefusedTwiceIsLeftToItsConnectionUntilItCloses) {
    const struct {
        std::deque<SQLRETURN> free;
        int free_calls;
        bool left_open;
    } cases[] = {{{}, 1, false}, {{SQL_ERROR}, 2, false}, {{SQL_ERROR, SQL_ERROR}, 2, true}};
    for (const auto& c : cases) {
        refusals_ = Refusals{{}, c.free, {}};
        records_.clear();
        { StatementHandle statement(kStatement, kConnection); }
        EXPECT_EQ(refusals_.calls, std::vector<std::string>(c.free_calls, "FreeStmt"));
        EXPECT_EQ(holds_statement_left_open(kConnection), c.left_open);
        EXPECT_FALSE(holds_statement_left_open(reinterpret_cast<SQLHDBC>(0xC1)));
        EXPECT_TRUE(records_.empty());  // the connection's close releases it
        close_connection_handle(kConnection);
        EXPECT_FALSE(holds_statement_left_open(kConnection));
    }
}

TEST_F(HandleReleaseTest, AConnectionThatNeverConnectedIsFreedOnTheSecondTry) {
    refusals_.free = {SQL_ERROR, SQL_ERROR};
    free_unconnected_handle(kConnection);
    EXPECT_EQ(refusals_.calls, (std::vector<std::string>{"FreeDbc", "FreeDbc", "GetDiagRec", "GetDiagRec"}));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].rfind("30 kestrune connect: el handle de la conexion ODBC no se pudo liberar: ", 0),
              0u);
}

}  // namespace

namespace testing {
namespace {

class StatementLeftOpenTest : public StandInPool {};

// The pool takes back a connection as idle only when every statement on it is
// gone; one that holds a statement the driver would not free is disconnected,
// and the disconnect frees the statement.
TEST_F(StatementLeftOpenTest, AConnectionHoldingAStatementLeftOpenIsClosedWhenGivenBack) {
    const struct {
        int refusals;
        std::size_t idle_after;
        long connected_after;
    } cases[] = {{1, 1, 1}, {2, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusals);
        {
            HandedOutConnection connection = checkout();
            ASSERT_TRUE(connection);
            standin().script("fail on=SQLFreeHandle times=" + std::to_string(c.refusals));
            auto done = execute_statement(connection->handle(), "SELECT 1", {});
            ASSERT_TRUE(done) << format_engine_error(done.error());
            EXPECT_EQ(standin().open_handles("stmt"), c.refusals == 1 ? 0 : 1);
        }
        EXPECT_EQ(core_->pool->idle_count(), c.idle_after);
        EXPECT_EQ(standin().open_handles("connected"), c.connected_after);
        EXPECT_EQ(standin().open_handles("stmt"), 0);
        // The pool goes on: its permit came back with the closed connection.
        run("SELECT 1");
        EXPECT_EQ(core_->pool->idle_count(), 1u);
        close_pool(*core_->pool);
        SetUp();
    }
}

}  // namespace
}  // namespace testing
}  // namespace kestrune
