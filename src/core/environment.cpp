#include "core/environment.h"

#include <string>

#include "core/diagnostics.h"

namespace kestrune {

namespace {

struct OdbcEnvironment {
    SQLHENV handle = SQL_NULL_HENV;
    std::string failure;  // the failure's text form; empty when `handle` is usable
};

OdbcEnvironment make_environment() {
    OdbcEnvironment env;
    SQLHANDLE handle = SQL_NULL_HANDLE;
    SQLRETURN rc = KESTRUNE_ODBC(SQLAllocHandle, SQL_HANDLE_ENV, SQLHANDLE{nullptr}, &handle);
    if (!odbc_succeeded(rc)) {
        env.failure = format_engine_error(
            EngineError::connect("no se pudo alocar el handle de entorno ODBC (SQLAllocHandle)"));
        return env;
    }
    // The version is passed as the pointer value itself, as ODBC wants for integer attributes.
    rc = KESTRUNE_ODBC(SQLSetEnvAttr, handle, SQL_ATTR_ODBC_VERSION,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_OV_ODBC3)), 0);
    if (!odbc_succeeded(rc)) {
        // The handle is left allocated: the failure is permanent for the process
        // and nobody could use the handle again anyway.
        env.failure = format_engine_error(odbc_error(SQL_HANDLE_ENV, handle));
        return env;
    }
    env.handle = handle;
    return env;
}

}  // namespace

Result<SQLHENV> init_odbc_environment() {
    // A function-local static gives the one-time guard: the first caller builds
    // it, concurrent callers wait, and it is never destroyed before exit.
    static const OdbcEnvironment* const env = new OdbcEnvironment(make_environment());
    if (env->failure.empty()) return env->handle;
    return EngineError::connect(env->failure);
}

}  // namespace kestrune
