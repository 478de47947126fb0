// The process-wide environment is made once per process, so each failure case
// runs in a child process of its own (a death test in "threadsafe" style
// re-executes this binary, so the child starts with no environment at all).
#include "core/environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/connection.h"

namespace kestrune {
namespace {

int g_env_allocs = 0;
int g_dbc_allocs = 0;

SQLRETURN SQL_API failing_env_alloc(SQLSMALLINT type, SQLHANDLE, SQLHANDLE* out) {
    if (type == SQL_HANDLE_ENV) {
        ++g_env_allocs;
        return SQL_ERROR;
    }
    ++g_dbc_allocs;
    *out = reinterpret_cast<SQLHANDLE>(0x1);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API counting_alloc(SQLSMALLINT type, SQLHANDLE in, SQLHANDLE* out) {
    if (type == SQL_HANDLE_ENV)
        ++g_env_allocs;
    else
        ++g_dbc_allocs;
    return driver_manager_api().SQLAllocHandle(type, in, out);
}

SQLRETURN SQL_API failing_set_env_attr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_ERROR; }

SQLRETURN SQL_API env_diag(SQLSMALLINT type, SQLHANDLE, SQLSMALLINT number, SQLWCHAR* state,
                           SQLINTEGER* native, SQLWCHAR* message, SQLSMALLINT, SQLSMALLINT* length) {
    if (type != SQL_HANDLE_ENV || number != 1) return SQL_NO_DATA;
    const std::u16string s = u"HY092", m = u"bad attribute PWD=x";
    for (std::size_t i = 0; i < s.size(); ++i) state[i] = s[i];
    for (std::size_t i = 0; i < m.size(); ++i) message[i] = m[i];
    *native = 0;
    *length = static_cast<SQLSMALLINT>(m.size());
    return SQL_SUCCESS;
}

// Runs in the child: every attempt must fail with `expected` and the
// environment must have been tried only once.
[[noreturn]] void check_stored_failure(const std::string& expected) {
    bool ok = true;
    const auto check = [&](bool cond, const char* what) {
        if (!cond) {
            std::fprintf(stderr, "failed: %s\n", what);
            ok = false;
        }
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto env = init_odbc_environment();
        check(!env && env.error().kind() == EngineError::Kind::Connect, "environment fails as Connect");
        if (!env) check(format_engine_error(env.error()) == expected, "stored text");
    }
    auto conn = open_connection("DSN=x", 0);
    check(!conn && format_engine_error(conn.error()) == expected, "open_connection returns the stored text");
    check(g_env_allocs == 1, "environment allocated once");
    check(g_dbc_allocs == 0, "no connection handle after a failed environment");
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST(OdbcEnvironmentDeathTest, FailedAllocationIsStoredForTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedOdbcOverride o;
            o.set(&OdbcApi::SQLAllocHandle, &failing_env_alloc);
            // The stored text is itself the Connect text, so users read the prefix twice.
            check_stored_failure(
                "no se pudo conectar: no se pudo conectar: no se pudo alocar el handle de entorno ODBC "
                "(SQLAllocHandle)");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OdbcEnvironmentDeathTest, RejectedVersionStoresTheMaskedDiagnostic) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedOdbcOverride o;
            o.set(&OdbcApi::SQLAllocHandle, &counting_alloc)
                .set(&OdbcApi::SQLSetEnvAttr, &failing_set_env_attr)
                .set(&OdbcApi::SQLGetDiagRecW, &env_diag);
            check_stored_failure("no se pudo conectar: error de consulta [HY092]: bad attribute PWD=***");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OdbcEnvironment, SecondCallReusesTheHandle) {
    auto first = init_odbc_environment();
    auto second = init_odbc_environment();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(*first, SQLHENV{nullptr});
}

}  // namespace
}  // namespace kestrune
