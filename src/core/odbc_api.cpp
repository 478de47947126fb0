/*
 * Builds the default ODBC function table from the driver manager's entry points and keeps the one
 * mutable copy that every KESTRUNE_ODBC call reads. driver_manager_api holds an unchanged table,
 * built once. mutable_odbc starts as a copy of it, and ScopedOdbcOverride writes to that copy and
 * restores it. odbc() hands the same copy out read-only, and trace_odbc_call is the stderr sink
 * for traced builds.
 */
#include "core/odbc_api.h"

#include <cstdio>

namespace kestrune {

namespace {

OdbcApi make_driver_manager_api() noexcept {
    // Value-initialised, so an entry left unassigned would be null rather than garbage.
    OdbcApi api{};
    api.SQLAllocHandle = &::SQLAllocHandle;
    api.SQLSetEnvAttr = &::SQLSetEnvAttr;
    api.SQLDriversW = &::SQLDriversW;
    api.SQLSetConnectAttrW = &::SQLSetConnectAttrW;
    api.SQLDriverConnectW = &::SQLDriverConnectW;
    api.SQLGetConnectAttrW = &::SQLGetConnectAttrW;
    api.SQLExecDirectW = &::SQLExecDirectW;
    api.SQLPrepareW = &::SQLPrepareW;
    api.SQLExecute = &::SQLExecute;
    api.SQLFreeStmt = &::SQLFreeStmt;
    api.SQLBindParameter = &::SQLBindParameter;
    api.SQLParamData = &::SQLParamData;
    api.SQLPutData = &::SQLPutData;
    api.SQLNumResultCols = &::SQLNumResultCols;
    api.SQLDescribeColW = &::SQLDescribeColW;
    api.SQLFetch = &::SQLFetch;
    api.SQLGetData = &::SQLGetData;
    api.SQLBindCol = &::SQLBindCol;
    api.SQLSetStmtAttrW = &::SQLSetStmtAttrW;
    api.SQLSetPos = &::SQLSetPos;
    api.SQLRowCount = &::SQLRowCount;
    api.SQLMoreResults = &::SQLMoreResults;
    api.SQLProcedureColumnsW = &::SQLProcedureColumnsW;
    api.SQLTablesW = &::SQLTablesW;
    api.SQLColumnsW = &::SQLColumnsW;
    api.SQLPrimaryKeysW = &::SQLPrimaryKeysW;
    api.SQLForeignKeysW = &::SQLForeignKeysW;
    api.SQLNumParams = &::SQLNumParams;
    api.SQLDescribeParam = &::SQLDescribeParam;
    api.SQLGetInfoW = &::SQLGetInfoW;
    api.SQLCancel = &::SQLCancel;
    api.SQLGetDiagRecW = &::SQLGetDiagRecW;
    api.SQLDisconnect = &::SQLDisconnect;
    api.SQLFreeHandle = &::SQLFreeHandle;
    return api;
}

}  // namespace

const OdbcApi& driver_manager_api() noexcept {
    // A function-local static is built once, and C++ guarantees that first use from several
    // threads is safe.
    static const OdbcApi api = make_driver_manager_api();
    return api;
}

namespace detail {

OdbcApi& mutable_odbc() noexcept {
    // A function-local table, so that calls made during static initialisation
    // of other files already find it filled.
    static OdbcApi table = driver_manager_api();
    // The same object is returned each time; overrides write into it, so every later call sees
    // them.
    return table;
}

void trace_odbc_call(const char* name, SQLRETURN rc) noexcept {
    // Each traced call prints one line with its function name and the numeric return code.
    std::fprintf(stderr, "kestrune odbc: %s -> %d\n", name, static_cast<int>(rc));
}

}  // namespace detail

// A read-only view of the table that overrides change, so a replacement takes effect on the next
// call.
const OdbcApi& odbc() noexcept { return detail::mutable_odbc(); }

}  // namespace kestrune
