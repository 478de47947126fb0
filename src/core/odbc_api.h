// The one seam between the system and the ODBC driver manager: every ODBC call
// goes through the function table returned by odbc(), so a test can replace any
// entry, including the calls that the driver manager answers by itself.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include "runtime/process_exit.h"

namespace kestrune {

struct OdbcApi {
    decltype(&::SQLAllocHandle) SQLAllocHandle;
    decltype(&::SQLSetEnvAttr) SQLSetEnvAttr;
    decltype(&::SQLDriversW) SQLDriversW;
    decltype(&::SQLSetConnectAttrW) SQLSetConnectAttrW;
    decltype(&::SQLDriverConnectW) SQLDriverConnectW;
    decltype(&::SQLGetConnectAttrW) SQLGetConnectAttrW;
    decltype(&::SQLExecDirectW) SQLExecDirectW;
    decltype(&::SQLPrepareW) SQLPrepareW;
    decltype(&::SQLExecute) SQLExecute;
    decltype(&::SQLFreeStmt) SQLFreeStmt;
    decltype(&::SQLBindParameter) SQLBindParameter;
    decltype(&::SQLParamData) SQLParamData;
    decltype(&::SQLPutData) SQLPutData;
    decltype(&::SQLNumResultCols) SQLNumResultCols;
    decltype(&::SQLDescribeColW) SQLDescribeColW;
    decltype(&::SQLFetch) SQLFetch;
    decltype(&::SQLGetData) SQLGetData;
    decltype(&::SQLBindCol) SQLBindCol;
    decltype(&::SQLSetStmtAttrW) SQLSetStmtAttrW;
    decltype(&::SQLSetPos) SQLSetPos;
    decltype(&::SQLRowCount) SQLRowCount;
    decltype(&::SQLMoreResults) SQLMoreResults;
    decltype(&::SQLProcedureColumnsW) SQLProcedureColumnsW;
    decltype(&::SQLTablesW) SQLTablesW;
    decltype(&::SQLColumnsW) SQLColumnsW;
    decltype(&::SQLPrimaryKeysW) SQLPrimaryKeysW;
    decltype(&::SQLForeignKeysW) SQLForeignKeysW;
    decltype(&::SQLNumParams) SQLNumParams;
    decltype(&::SQLDescribeParam) SQLDescribeParam;
    decltype(&::SQLGetInfoW) SQLGetInfoW;
    decltype(&::SQLCancel) SQLCancel;
    decltype(&::SQLGetDiagRecW) SQLGetDiagRecW;
    decltype(&::SQLDisconnect) SQLDisconnect;
    decltype(&::SQLFreeHandle) SQLFreeHandle;
};

// The table every ODBC call reads; by default it points at the driver manager.
const OdbcApi& odbc() noexcept;

// The driver manager's own entry points (what odbc() holds when nothing is overridden).
const OdbcApi& driver_manager_api() noexcept;

inline bool odbc_succeeded(SQLRETURN rc) noexcept { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

namespace detail {
OdbcApi& mutable_odbc() noexcept;
void trace_odbc_call(const char* name, SQLRETURN rc) noexcept;
}  // namespace detail

// The checked-call funnel: calls one entry of the table and, in a build with
// KESTRUNE_TRACE_ODBC, writes the function's name and return code to stderr.
// Once the process exits, a system thread never enters or leaves the driver
// (DriverCall).
template <class Fn, class... Args>
SQLRETURN odbc_call(const char* name, Fn fn, Args... args) {
    SQLRETURN rc;
    {
        DriverCall call;
        rc = fn(args...);
    }
#if defined(KESTRUNE_TRACE_ODBC) && KESTRUNE_TRACE_ODBC
    detail::trace_odbc_call(name, rc);
#else
    (void)name;
#endif
    return rc;
}

// KESTRUNE_ODBC(SQLFetch, stmt) calls odbc().SQLFetch(stmt) through the funnel.
#define KESTRUNE_ODBC(fn, ...) ::kestrune::odbc_call(#fn, ::kestrune::odbc().fn, __VA_ARGS__)

// Test hook: replaces entries of the table for the life of the object and puts
// the whole table back when it ends. Overrides may nest. Not thread-safe: use it
// only while no other thread makes ODBC calls.
class ScopedOdbcOverride {
public:
    ScopedOdbcOverride() noexcept : saved_(detail::mutable_odbc()) {}
    ~ScopedOdbcOverride() { detail::mutable_odbc() = saved_; }
    ScopedOdbcOverride(const ScopedOdbcOverride&) = delete;
    ScopedOdbcOverride& operator=(const ScopedOdbcOverride&) = delete;

    template <class Fn>
    ScopedOdbcOverride& set(Fn OdbcApi::*entry, Fn replacement) noexcept {
        detail::mutable_odbc().*entry = replacement;
        return *this;
    }

    // The table as it was before this override, for replacements that pass calls on.
    const OdbcApi& previous() const noexcept { return saved_; }

private:
    OdbcApi saved_;
};

}  // namespace kestrune
