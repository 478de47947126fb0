// Opening, checking and closing one connection, through the scripted fake.
#include "core/connection.h"

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "core/diagnostics.h"
#include "fake_odbc.h"

namespace kestrune {
namespace {

class ConnectionTest : public ::testing::Test {
protected:
    fake::State state;
    fake::Install install{state};
};

// A timeout of 0 adds no SetConnectAttr entry, so zero means no login timeout is sent. Any other
// value is set after AllocDbc and before DriverConnect. The 4000000000 case checks that a value
// above the signed 32-bit range reaches the fake unchanged.
TEST_F(ConnectionTest, LoginTimeoutIsSetOnlyWhenNotZero) {
    const struct {
        uint32_t timeout;
        std::vector<std::string> calls;
    } cases[] = {
        {0, {"AllocDbc", "DriverConnect"}},
        {7, {"AllocDbc", "SetConnectAttr:103=7", "DriverConnect"}},
        {4000000000u, {"AllocDbc", "SetConnectAttr:103=4000000000", "DriverConnect"}},
    };
    for (const auto& c : cases) {
        // The call list is cleared for each case, so each expected list covers exactly one
        // open_connection.
        state.calls.clear();
        auto conn = open_connection("DSN=x", c.timeout);
        ASSERT_TRUE(conn);
        EXPECT_EQ(state.calls, c.calls) << c.timeout;
    }
}

// SQL_SUCCESS_WITH_INFO from the connect counts as success. The returned handle is the fake's dbc,
// no diagnostic record is read, and the fake receives the connection string as UTF-16.
TEST_F(ConnectionTest, SuccessWithInfoConnectsWithoutReadingDiagnostics) {
    state.connect_rc = SQL_SUCCESS_WITH_INFO;
    auto conn = open_connection("DSN=x;UID=u", 0);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->handle(), fake::kDbc);
    EXPECT_EQ(state.count("GetDiagRec"), 0);
    EXPECT_EQ(state.connect_string, u"DSN=x;UID=u");
}

TEST_F(ConnectionTest, ReleaseDisconnectsThenFrees) {
    {
        auto conn = open_connection("DSN=x", 0);
        ASSERT_TRUE(conn);
        // std::move(conn).value() takes the PooledConnection out of the result, and
        // move-assignment then hands it to target. Only target's destruction at the end of this
        // scope should close anything.
        PooledConnection moved = std::move(conn).value();
        PooledConnection target;
        target = std::move(moved);  // ownership moves; nothing is closed yet
        EXPECT_EQ(state.count("Disconnect"), 0);
        // Clearing after the moves leaves only what the end of scope records. The expectation then
        // fixes Disconnect before FreeDbc, and shows that the moved-from objects add no calls.
        state.calls.clear();
    }
    EXPECT_EQ(state.calls, (std::vector<std::string>{"Disconnect", "FreeDbc"}));
}

TEST_F(ConnectionTest, FailedConnectReadsDiagnosticsThenFreesWithoutDisconnect) {
    state.connect_rc = SQL_ERROR;
    // The posted message repeats the password from the connection string, and the expected message
    // shows it masked, so the text is redacted before it reaches EngineError.
    fake::post(fake::kDbc, "28000", "password invalid for PWD=s3cret;", -30082);
    auto conn = open_connection("DSN=x;PWD=s3cret", 0);
    ASSERT_FALSE(conn);
    const EngineError& e = conn.error();
    EXPECT_EQ(e.kind(), EngineError::Kind::Query);
    EXPECT_EQ(e.sqlstate(), "28000");
    EXPECT_EQ(e.message(), "password invalid for PWD=***;");
    EXPECT_EQ(e.native_error(), -30082);
    // With one posted record there are still two GetDiagRec calls. FreeDbc follows with no
    // Disconnect, and the allocation and free counts must match.
    EXPECT_EQ(state.calls,
              (std::vector<std::string>{"AllocDbc", "DriverConnect", "GetDiagRec", "GetDiagRec", "FreeDbc"}));
    EXPECT_EQ(state.dbcs_allocated, state.dbcs_freed);
}

// With no posted record the error is still a query error, with SQLSTATE HY000 and a fixed message.
TEST_F(ConnectionTest, FailedConnectWithoutDiagnosticGivesTheFallback) {
    state.connect_rc = SQL_ERROR;
    auto conn = open_connection("DSN=x", 0);
    ASSERT_FALSE(conn);
    EXPECT_EQ(format_engine_error(conn.error()),
              "error de consulta [HY000]: el driver ODBC no dejo diagnostico para este error");
}

// When handle allocation fails, nothing else is called, not even the timeout attribute for the
// nonzero timeout. The error names SQLAllocHandle.
TEST_F(ConnectionTest, FailedHandleAllocationReadsNoDiagnostics) {
    state.alloc_dbc_rc = SQL_ERROR;
    auto conn = open_connection("DSN=x", 5);
    ASSERT_FALSE(conn);
    EXPECT_EQ(format_engine_error(conn.error()),
              "no se pudo conectar: no se pudo alocar el handle de conexion (SQLAllocHandle)");
    EXPECT_EQ(state.calls, std::vector<std::string>{"AllocDbc"});
}

// Length is counted in UTF-16 units of what the fake receives: 32768 and 40000 both arrive as
// 32767, and shorter strings pass whole.
TEST_F(ConnectionTest, LongConnectionStringIsCutTo32767Units) {
    const struct {
        std::size_t length;
        std::size_t sent;
    } cases[] = {{32767, 32767}, {32768, 32767}, {40000, 32767}, {10, 10}};
    for (const auto& c : cases) {
        auto conn = open_connection(std::string(c.length, 'k'), 0);
        ASSERT_TRUE(conn);
        EXPECT_EQ(state.connect_string.size(), c.sent);
    }
}

// Only SQL_SUCCESS together with SQL_CD_TRUE reads as dead. A read with info, an error, an invalid
// handle or any other value such as 2 reads as alive.
TEST_F(ConnectionTest, DeadOnlyForSuccessAndValueOne) {
    const struct {
        SQLRETURN rc;
        SQLUINTEGER value;
        bool dead;
    } cases[] = {
        {SQL_SUCCESS, SQL_CD_TRUE, true},
        {SQL_SUCCESS, SQL_CD_FALSE, false},
        {SQL_SUCCESS_WITH_INFO, SQL_CD_TRUE, false},
        {SQL_ERROR, SQL_CD_TRUE, false},
        {SQL_INVALID_HANDLE, SQL_CD_TRUE, false},
        {SQL_SUCCESS, 2, false},
    };
    for (const auto& c : cases) {
        state.dead_rc = c.rc;
        state.dead_value = c.value;
        EXPECT_EQ(connection_reported_dead(fake::kDbc), c.dead) << c.rc << " " << c.value;
    }
    // The last recorded call is a connection-attribute read, so the verdict came from the fake
    // rather than from cached state.
    EXPECT_EQ(state.calls.back(), "GetConnectAttr:1209");
}

}  // namespace
}  // namespace kestrune
