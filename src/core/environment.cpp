#include "core/environment.h"

#include <mutex>
#include <string>

#include "core/diagnostics.h"
#include "runtime/fork.h"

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

struct EnvironmentCell {
    std::once_flag made;
    const OdbcEnvironment* env = nullptr;
};

// One per process, never destroyed before exit. A forked child makes its own
// rather than share the parent's: the parent's may have been in the making on
// another thread at the fork, and the child's connections owe nothing to it.
PerProcess<EnvironmentCell> g_environment;

}  // namespace

Result<SQLHENV> init_odbc_environment() {
    // The one-time guard: the first caller builds it, concurrent callers wait.
    EnvironmentCell& cell = g_environment.get();
    std::call_once(cell.made, [&cell] { cell.env = new OdbcEnvironment(make_environment()); });
    const OdbcEnvironment* env = cell.env;
    if (env->failure.empty()) return env->handle;
    return EngineError::connect(env->failure);
}

}  // namespace kestrune
