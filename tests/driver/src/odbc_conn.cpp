// Entry points for environments and connections, diagnostics, and what the driver manager
// asks of a driver it loads (functions, info, environment attributes).
#include <dlfcn.h>

#include <cstring>

#include "connstr.h"
#include "handles.h"

using namespace kdrv;

namespace {

// The driver manager unloads a driver when its last connection closes; the scripted rules,
// the call log and the counters must outlive that, so the library keeps itself loaded.
__attribute__((constructor)) void pin_library() {
    Dl_info info;
    // dladdr finds this library's file. Reopening it with RTLD_NOLOAD adds a reference only if the
    // library is already loaded, and RTLD_NODELETE keeps it mapped after the last dlclose. If
    // dladdr fails, nothing is pinned.
    if (dladdr(reinterpret_cast<void*>(&pin_library), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Integer attributes arrive in the pointer itself and are logged as decimal.
std::string attr_value(SQLPOINTER v) { return std::to_string(reinterpret_cast<intptr_t>(v)); }

// The caller must already have removed the statement from its connection's set, or be clearing
// that set.
void free_stmt(Stmt* s) {
    s->kind = Kind::Dead;
    Registry::get().open_stmt--;
    delete s;
}

SQLRETURN disconnect(Dbc* d) {
    {
        std::lock_guard lk(d->stmts_mu);
        // Statements are freed under the set's lock, so a concurrent SQLFreeHandle on a statement
        // waits.
        for (Stmt* s : d->stmts) free_stmt(s);
        d->stmts.clear();
    }
    // Only a connected handle releases its database and updates the registry; on an unconnected
    // one, only its statements are freed.
    if (d->connected) {
        d->db.reset();
        d->connected = false;
        Registry::get().connected--;
        Registry::get().connection_closed(d->id);
    }
    return SQL_SUCCESS;
}

SQLRETURN connect(Dbc* d, Call& c, const std::string& conn_str, SQLWCHAR* out, SQLSMALLINT out_len,
                  SQLSMALLINT* out_written) {
    // The checks run in this order: already connected (08002), syntax, scripted rule, missing
    // system, unknown system, then bad credentials.
    if (d->connected) return c.fail(driver_error("08002", 0, "Connection name in use."));
    std::map<std::string, std::string> keys;
    if (!parse_connection_string(conn_str, keys))
        return c.fail(driver_error("HY000", -30080, "Connection string syntax is not valid."));
    // Names are tried in list order, so UID wins over USERID and USER when more than one is given.
    auto get = [&](std::initializer_list<const char*> names) -> std::string {
        for (auto n : names) {
            auto it = keys.find(n);
            if (it != keys.end()) return it->second;
        }
        return {};
    };
    std::string system = upper_ascii(trim(get({"SYSTEM"})));
    std::string user = get({"UID", "USERID", "USER"});
    std::string password = get({"PWD", "PASSWORD"});
    Registry& reg = Registry::get();
    CallSite site{"SQLDriverConnectW", conn_str, system, d->id};
    const char* login_timeout_message = "Login timeout expired.";
    // The login timeout is passed in milliseconds (30 seconds becomes 30000) and reaches the
    // scripted rule before any real check.
    if (auto r = c.scripted(site, nullptr, static_cast<long>(d->login_timeout) * 1000, login_timeout_message))
        return *r;

    Config cfg = reg.config();
    if (system.empty())
        return c.fail(driver_error("08001", -10065, "Communication link failure. No system name was given."));
    bool known = false;
    // The system matches only when an entry equals the trimmed, upper-cased name.
    for (const auto& s : cfg.systems) known = known || s == system;
    if (!known)
        return c.fail(driver_error("08001", -10065,
                                   "Communication link failure. comm rc=10065 - CWBCO1003 - Sockets error, "
                                   "function connect() returned 10065 - host " +
                                       system + " is unreachable"));
    auto it = cfg.users.find(upper_ascii(trim(user)));
    // The user is trimmed and upper-cased before the lookup, but the password must match exactly.
    // An empty user is always refused.
    if (user.empty() || it == cfg.users.end() || it->second != password)
        return c.fail(
            driver_error("28000", -8015,
                         "Communication link failure. comm rc=8015 - CWBSY0002 - Password for user " +
                             upper_ascii(trim(user)) + " on system " + system + " is not correct"));
    Diag err;
    // Each system has its own database file named after it in the data directory.
    auto db = Database::open(reg.data_dir() + "/" + system, err);
    if (!db) {
        d->post(err);
        return c.done(SQL_ERROR);
    }
    d->db = std::move(db);
    d->system = system;
    d->user = upper_ascii(trim(user));
    // Unqualified names then resolve to the library named after the user.
    d->db->set_current_schema(d->user);
    d->connected = true;
    reg.connected++;
    reg.connection_opened(d->id, system);
    SQLLEN n = 0;
    // out_len counts characters and is doubled for put_wide. The input string is returned as the
    // completed one, and the count is capped at 32767 to fit SQLSMALLINT.
    put_wide(conn_str, out, static_cast<SQLLEN>(out_len) * 2, &n);
    if (out_written) *out_written = static_cast<SQLSMALLINT>(std::min<SQLLEN>(n, 32767));
    c.arg("system", system);
    return c.done(SQL_SUCCESS);
}

// The functions this driver implements, for SQLGetFunctions.
const SQLUSMALLINT kFunctions[] = {
    SQL_API_SQLALLOCHANDLE,    SQL_API_SQLFREEHANDLE,       SQL_API_SQLSETENVATTR,    SQL_API_SQLGETENVATTR,
    SQL_API_SQLSETCONNECTATTR, SQL_API_SQLGETCONNECTATTR,   SQL_API_SQLDRIVERCONNECT, SQL_API_SQLDISCONNECT,
    SQL_API_SQLGETINFO,        SQL_API_SQLGETFUNCTIONS,     SQL_API_SQLEXECDIRECT,    SQL_API_SQLPREPARE,
    SQL_API_SQLEXECUTE,        SQL_API_SQLBINDPARAMETER,    SQL_API_SQLPARAMDATA,     SQL_API_SQLPUTDATA,
    SQL_API_SQLNUMRESULTCOLS,  SQL_API_SQLDESCRIBECOL,      SQL_API_SQLFETCH,         SQL_API_SQLGETDATA,
    SQL_API_SQLROWCOUNT,       SQL_API_SQLMORERESULTS,      SQL_API_SQLCANCEL,        SQL_API_SQLGETDIAGREC,
    SQL_API_SQLGETDIAGFIELD,   SQL_API_SQLPROCEDURECOLUMNS, SQL_API_SQLSETSTMTATTR,   SQL_API_SQLGETSTMTATTR,
    SQL_API_SQLFREESTMT,       SQL_API_SQLCLOSECURSOR,      SQL_API_SQLENDTRAN,       SQL_API_SQLBINDCOL,
    SQL_API_SQLSETPOS,         SQL_API_SQLTABLES,           SQL_API_SQLCOLUMNS,       SQL_API_SQLPRIMARYKEYS,
    SQL_API_SQLNUMPARAMS,      SQL_API_SQLDESCRIBEPARAM,    SQL_API_SQLFOREIGNKEYS,
};

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    Registry& reg = Registry::get();
    // This returns without logging; *output is cleared next, so every later failure leaves the
    // caller a null handle.
    if (output == nullptr) return SQL_ERROR;
    *output = SQL_NULL_HANDLE;
    if (type == SQL_HANDLE_ENV) {
        Call c("SQLAllocHandle", nullptr);
        c.arg("type", type);
        auto* e = new Env;
        reg.open_env++;
        *output = e;
        c.tag("out", e->tag);
        return c.done(SQL_SUCCESS);
    }
    if (type == SQL_HANDLE_DBC) {
        Env* e = as<Env>(input, Kind::Env);
        if (!e) return SQL_INVALID_HANDLE;
        e->clear_diags();
        Call c("SQLAllocHandle", e);
        c.arg("type", type);
        // Connection and statement allocation consult scripted rules before creating anything;
        // environment allocation does not.
        if (auto r = c.scripted(CallSite{"SQLAllocHandle", {}, {}, 0})) return *r;
        auto* d = new Dbc(e);
        reg.open_dbc++;
        *output = d;
        c.tag("out", d->tag);
        return c.done(SQL_SUCCESS);
    }
    if (type == SQL_HANDLE_STMT) {
        Dbc* d = as<Dbc>(input, Kind::Dbc);
        if (!d) return SQL_INVALID_HANDLE;
        d->clear_diags();
        Call c("SQLAllocHandle", d);
        c.arg("type", type);
        if (auto r = c.scripted(CallSite{"SQLAllocHandle", {}, d->system, d->id})) return *r;
        // The connection check comes after the scripted rule, so a rule can answer even for an
        // unconnected handle.
        if (!d->connected) return c.fail(driver_error("08003", 0, "Connection not open."));
        auto* s = new Stmt(d);
        {
            // The set is guarded because disconnect walks it to free every statement.
            std::lock_guard lk(d->stmts_mu);
            d->stmts.insert(s);
        }
        reg.open_stmt++;
        *output = s;
        c.tag("out", s->tag);
        return c.done(SQL_SUCCESS);
    }
    return SQL_ERROR;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
    Registry& reg = Registry::get();
    if (type == SQL_HANDLE_ENV) {
        Env* e = as<Env>(h, Kind::Env);
        if (!e) return SQL_INVALID_HANDLE;
        Call c("SQLFreeHandle", e);
        c.arg("type", type);
        // The call is recorded as done before the handle is marked Dead and deleted.
        c.done(SQL_SUCCESS);
        e->kind = Kind::Dead;
        reg.open_env--;
        delete e;
        return SQL_SUCCESS;
    }
    if (type == SQL_HANDLE_DBC) {
        Dbc* d = as<Dbc>(h, Kind::Dbc);
        if (!d) return SQL_INVALID_HANDLE;
        Call c("SQLFreeHandle", d);
        c.arg("type", type);
        if (auto r = c.scripted(CallSite{"SQLFreeHandle", {}, d->system, d->id})) return *r;
        // Freeing a connection first disconnects it, which frees its remaining statements.
        disconnect(d);
        c.done(SQL_SUCCESS);
        d->kind = Kind::Dead;
        reg.open_dbc--;
        delete d;
        return SQL_SUCCESS;
    }
    if (type == SQL_HANDLE_STMT) {
        Stmt* s = as<Stmt>(h, Kind::Stmt);
        if (!s) return SQL_INVALID_HANDLE;
        Call c("SQLFreeHandle", s);
        c.arg("type", type);
        if (auto r = c.scripted(CallSite{"SQLFreeHandle", s->batch, s->dbc->system, s->dbc->id})) return *r;
        c.done(SQL_SUCCESS);
        {
            // The statement leaves its connection's set under the lock before it is freed, so
            // disconnect never frees it a second time.
            std::lock_guard lk(s->dbc->stmts_mu);
            s->dbc->stmts.erase(s);
        }
        free_stmt(s);
        return SQL_SUCCESS;
    }
    return SQL_ERROR;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    Env* e = as<Env>(h, Kind::Env);
    if (!e) return SQL_INVALID_HANDLE;
    e->clear_diags();
    Call c("SQLSetEnvAttr", e);
    c.arg("attr", attr).arg("value", attr_value(value));
    if (auto r = c.scripted(CallSite{"SQLSetEnvAttr", {}, {}, 0})) return *r;
    // Only the ODBC version is stored; other attributes succeed and are ignored.
    if (attr == SQL_ATTR_ODBC_VERSION)
        e->odbc_version = static_cast<SQLINTEGER>(reinterpret_cast<intptr_t>(value));
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER* len) {
    Env* e = as<Env>(h, Kind::Env);
    if (!e) return SQL_INVALID_HANDLE;
    e->clear_diags();
    Call c("SQLGetEnvAttr", e);
    c.arg("attr", attr);
    SQLINTEGER v = 0;
    // Attributes not listed read back as 0. Four bytes are always written and the buffer length is
    // not checked.
    if (attr == SQL_ATTR_ODBC_VERSION)
        v = e->odbc_version;
    else if (attr == SQL_ATTR_OUTPUT_NTS)
        v = SQL_TRUE;
    if (value) std::memcpy(value, &v, sizeof v);
    if (len) *len = sizeof v;
    c.arg("value", v);
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len) {
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    d->clear_diags();
    Call c("SQLSetConnectAttrW", d);
    c.arg("attr", attr).arg("value", attr_value(value)).arg("len", len);
    if (auto r = c.scripted(CallSite{"SQLSetConnectAttrW", {}, d->system, d->id})) return *r;
    // The pointer's value is narrowed to 32 bits; both handled attributes are integers.
    auto v = static_cast<SQLUINTEGER>(reinterpret_cast<uintptr_t>(value));
    if (attr == SQL_ATTR_LOGIN_TIMEOUT) {
        d->login_timeout = v;
    } else if (attr == SQL_ATTR_AUTOCOMMIT) {
        bool on = v == SQL_AUTOCOMMIT_ON;
        // Turning autocommit on while it is off first commits the open transaction. If the commit
        // fails, the error is posted and autocommit stays off.
        if (on && !d->autocommit && d->db) {
            Diag err;
            if (!d->db->end_transaction(true, err)) {
                d->post(err);
                return c.done(SQL_ERROR);
            }
        }
        d->autocommit = on;
    }
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER buflen,
                                     SQLINTEGER* len) {
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    d->clear_diags();
    Call c("SQLGetConnectAttrW", d);
    c.arg("attr", attr).arg("buflen", buflen);
    if (auto r = c.scripted(CallSite{"SQLGetConnectAttrW", {}, d->system, d->id})) return *r;
    SQLUINTEGER v = 0;
    switch (attr) {
        case SQL_ATTR_CONNECTION_DEAD:
            // A connection reads as dead when it is closed or the registry has marked its id dead.
            v = (!d->connected || Registry::get().is_dead(d->id)) ? SQL_CD_TRUE : SQL_CD_FALSE;
            break;
        case SQL_ATTR_AUTOCOMMIT:
            v = d->autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
            break;
        case SQL_ATTR_LOGIN_TIMEOUT:
            v = d->login_timeout;
            break;
        case SQL_ATTR_TXN_ISOLATION:
            v = SQL_TXN_READ_UNCOMMITTED;
            break;
        case SQL_ATTR_ACCESS_MODE:
            v = SQL_MODE_READ_WRITE;
            break;
        default:
            // Any attribute not listed fails with HY092, rather than being ignored as
            // SQLSetEnvAttr ignores unknown attributes.
            return c.fail(driver_error("HY092", 0, "Invalid attribute/option identifier."));
    }
    if (value) std::memcpy(value, &v, sizeof v);
    if (len) *len = sizeof v;
    c.arg("value", v);
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND, SQLWCHAR* in, SQLSMALLINT in_len, SQLWCHAR* out,
                                    SQLSMALLINT out_len, SQLSMALLINT* out_written, SQLUSMALLINT completion) {
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    d->clear_diags();
    std::string conn_str = wide_arg(in, in_len);
    Call c("SQLDriverConnectW", d);
    c.arg("in_len", in_len).arg("out_len", out_len).arg("completion", completion).text("in", conn_str);
    return connect(d, c, conn_str, out, out_len, out_written);
}

SQLRETURN SQL_API SQLConnectW(SQLHDBC h, SQLWCHAR* server, SQLSMALLINT server_len, SQLWCHAR* user,
                              SQLSMALLINT user_len, SQLWCHAR* password, SQLSMALLINT password_len) {
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    d->clear_diags();
    // A data source name stands for the system of the same name.
    std::string conn_str = "SYSTEM={" + wide_arg(server, server_len) + "};UID={" + wide_arg(user, user_len) +
                           "};PWD={" + wide_arg(password, password_len) + "};";
    Call c("SQLConnectW", d);
    return connect(d, c, conn_str, nullptr, 0, nullptr);
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    d->clear_diags();
    Call c("SQLDisconnect", d);
    if (auto r = c.scripted(CallSite{"SQLDisconnect", {}, d->system, d->id})) return *r;
    // Disconnecting a handle that is not connected fails with 08003.
    if (!d->connected) return c.fail(driver_error("08003", 0, "Connection not open."));
    return c.done(disconnect(d));
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT completion) {
    // On an environment handle this only checks the handle; no transaction is touched.
    if (type == SQL_HANDLE_ENV) return as<Env>(h, Kind::Env) ? SQL_SUCCESS : SQL_INVALID_HANDLE;
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    d->clear_diags();
    Call c("SQLEndTran", d);
    c.arg("completion", completion);
    if (auto r = c.scripted(CallSite{"SQLEndTran", {}, d->system, d->id})) return *r;
    if (!d->connected) return c.fail(driver_error("08003", 0, "Connection not open."));
    Diag err;
    // Any completion other than SQL_COMMIT rolls back.
    if (!d->db->end_transaction(completion == SQL_COMMIT, err)) {
        d->post(err);
        return c.done(SQL_ERROR);
    }
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLGetFunctions(SQLHDBC h, SQLUSMALLINT id, SQLUSMALLINT* supported) {
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    Call c("SQLGetFunctions", d);
    c.arg("id", id);
    if (!supported) return c.done(SQL_ERROR);
    if (id == SQL_API_ODBC3_ALL_FUNCTIONS) {
        std::memset(supported, 0, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE * sizeof(SQLUSMALLINT));
        // Each function id f sets bit f & 15 of word f >> 4. For example SQL_API_SQLFETCH, 13,
        // sets bit 13 of word 0, and SQL_API_SQLALLOCHANDLE, 1001, sets bit 9 of word 62.
        for (auto f : kFunctions) supported[f >> 4] |= static_cast<SQLUSMALLINT>(1 << (f & 0xF));
    } else if (id == SQL_API_ALL_FUNCTIONS) {
        // The older form is 100 flags indexed by id, so ids of 100 or more, such as 1001, do not
        // appear in it.
        std::memset(supported, 0, 100 * sizeof(SQLUSMALLINT));
        for (auto f : kFunctions)
            if (f < 100) supported[f] = SQL_TRUE;
    } else {
        *supported = SQL_FALSE;
        // A single id is supported only when it appears in kFunctions.
        for (auto f : kFunctions)
            if (f == id) *supported = SQL_TRUE;
    }
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT buflen,
                              SQLSMALLINT* len) {
    Dbc* d = as<Dbc>(h, Kind::Dbc);
    if (!d) return SQL_INVALID_HANDLE;
    d->clear_diags();
    Call c("SQLGetInfoW", d);
    c.arg("type", type);
    auto text = [&](const std::string& t) {
        // buflen is in bytes and is halved to characters, so 10 bytes hold 5 characters. The
        // length is converted back to bytes, and truncation into a real buffer gives
        // SQL_SUCCESS_WITH_INFO.
        bool cut = put_wide_chars(t, static_cast<SQLWCHAR*>(value), buflen / 2, len);
        if (len) *len = static_cast<SQLSMALLINT>(*len * 2);  // SQLGetInfoW counts bytes
        return c.done(cut && value ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    };
    auto u16 = [&](SQLUSMALLINT v) {
        // Numeric values ignore buflen; the caller's buffer must hold 2 bytes here or 4 bytes in
        // u32.
        if (value) std::memcpy(value, &v, sizeof v);
        if (len) *len = sizeof v;
        return c.done(SQL_SUCCESS);
    };
    auto u32 = [&](SQLUINTEGER v) {
        if (value) std::memcpy(value, &v, sizeof v);
        if (len) *len = sizeof v;
        return c.done(SQL_SUCCESS);
    };
    switch (type) {
        case SQL_DRIVER_NAME:
            return text("libkestrune_testdrv.so");
        case SQL_DRIVER_VER:
            return text("01.00.0000");
        case SQL_DRIVER_ODBC_VER:
            return text("03.80");
        case SQL_ODBC_VER:
            return text("03.80.0000");
        case SQL_DBMS_NAME:
            return text("DB2/400 SQL");
        case SQL_DBMS_VER:
            return text("07.05.0000");
        case SQL_SERVER_NAME:
            return text(d->system);
        case SQL_DATA_SOURCE_NAME:
            return text("");
        case SQL_USER_NAME:
            return text(d->user);
        case SQL_DATABASE_NAME:
            return text(d->system);
        case SQL_IDENTIFIER_QUOTE_CHAR:
            return text("\"");
        case SQL_SEARCH_PATTERN_ESCAPE:
            return text("\\");
        case SQL_CATALOG_NAME_SEPARATOR:
            return text(".");
        case SQL_SCHEMA_TERM:
            return text("library");
        case SQL_PROCEDURE_TERM:
            return text("procedure");
        case SQL_MULT_RESULT_SETS:
            return text("Y");
        case SQL_ACCESSIBLE_PROCEDURES:
            return text("Y");
        case SQL_CURSOR_COMMIT_BEHAVIOR:
        case SQL_CURSOR_ROLLBACK_BEHAVIOR:
            return u16(SQL_CB_PRESERVE);
        case SQL_TXN_CAPABLE:
            return u16(SQL_TC_ALL);
        case SQL_MAX_CONCURRENT_ACTIVITIES:
            // Zero reports no fixed limit on concurrent statements or connections.
            return u16(0);
        case SQL_MAX_DRIVER_CONNECTIONS:
            return u16(0);
        case SQL_GETDATA_EXTENSIONS:
            return u32(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER);
        case SQL_ASYNC_MODE:
            return u32(SQL_AM_NONE);
        case SQL_PARAM_ARRAY_ROW_COUNTS:
            return u32(SQL_PARC_NO_BATCH);
        case SQL_TXN_ISOLATION_OPTION:
            return u32(SQL_TXN_READ_UNCOMMITTED | SQL_TXN_READ_COMMITTED);
        case SQL_DEFAULT_TXN_ISOLATION:
            return u32(SQL_TXN_READ_UNCOMMITTED);
        default:
            // Any information type not listed fails with HY096.
            return c.fail(driver_error("HY096", 0, "Information type out of range."));
    }
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLWCHAR* state,
                                 SQLINTEGER* native, SQLWCHAR* message, SQLSMALLINT buflen,
                                 SQLSMALLINT* textlen) {
    (void)type;
    // Every handle kind shares the Handle base, so type is not needed to find the diagnostics.
    auto* hd = static_cast<Handle*>(h);
    if (!hd || hd->kind == Kind::Dead) return SQL_INVALID_HANDLE;
    Call c("SQLGetDiagRecW", hd);
    c.arg("rec", rec).arg("buflen", buflen);
    // Records are numbered from 1: rec below 1 is SQL_ERROR and rec past the last record is
    // SQL_NO_DATA.
    if (rec < 1) return c.done(SQL_ERROR);
    // The copy is a snapshot, so records added during the call do not shift the indexes.
    auto diags = hd->diag_copy();
    if (static_cast<size_t>(rec) > diags.size()) return c.done(SQL_NO_DATA);
    const Diag& dg = diags[static_cast<size_t>(rec - 1)];
    // As in connect, the size is in bytes, twice the character count; 12 bytes hold the
    // five-character state and its terminator.
    if (state) put_wide(dg.state, state, 12, nullptr);
    if (native) *native = static_cast<SQLINTEGER>(dg.native);
    // Unlike SQLGetInfoW, buflen here counts characters and is passed through unchanged.
    bool cut = put_wide_chars(dg.message, message, buflen, textlen);
    c.arg("state", dg.state);
    return c.done(cut && message ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT field,
                                   SQLPOINTER value, SQLSMALLINT buflen, SQLSMALLINT* len) {
    (void)type;
    auto* hd = static_cast<Handle*>(h);
    if (!hd || hd->kind == Kind::Dead) return SQL_INVALID_HANDLE;
    Call c("SQLGetDiagFieldW", hd);
    c.arg("rec", rec).arg("field", field);
    auto diags = hd->diag_copy();
    // Header fields use record 0: the record count, or the row count of a statement's last result,
    // which is 0 for any other handle. Other header fields are SQL_ERROR.
    if (rec == 0) {
        if (field == SQL_DIAG_NUMBER) {
            SQLINTEGER n = static_cast<SQLINTEGER>(diags.size());
            if (value) std::memcpy(value, &n, sizeof n);
            return c.done(SQL_SUCCESS);
        }
        if (field == SQL_DIAG_ROW_COUNT || field == SQL_DIAG_CURSOR_ROW_COUNT) {
            SQLLEN n = 0;
            if (Stmt* s = as<Stmt>(h, Kind::Stmt)) n = s->result.row_count;
            if (value) std::memcpy(value, &n, sizeof n);
            return c.done(SQL_SUCCESS);
        }
        return c.done(SQL_ERROR);
    }
    // A negative record number, or one past the last record, gives SQL_NO_DATA.
    if (rec < 1 || static_cast<size_t>(rec) > diags.size()) return c.done(SQL_NO_DATA);
    const Diag& dg = diags[static_cast<size_t>(rec - 1)];
    auto text = [&](const std::string& t) {
        bool cut = put_wide_chars(t, static_cast<SQLWCHAR*>(value), buflen / 2, len);
        if (len) *len = static_cast<SQLSMALLINT>(*len * 2);
        return c.done(cut && value ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    };
    switch (field) {
        case SQL_DIAG_SQLSTATE:
            return text(dg.state);
        case SQL_DIAG_MESSAGE_TEXT:
            return text(dg.message);
        case SQL_DIAG_CLASS_ORIGIN:
        case SQL_DIAG_SUBCLASS_ORIGIN:
            // rfind with position 0 tests whether the state starts with "IM"; those states take
            // the ODBC origin, and all others take the ISO one.
            return text(dg.state.rfind("IM", 0) == 0 ? "ODBC 3.0" : "ISO 9075");
        case SQL_DIAG_CONNECTION_NAME:
        case SQL_DIAG_SERVER_NAME:
            return text("");
        case SQL_DIAG_NATIVE: {
            SQLINTEGER n = static_cast<SQLINTEGER>(dg.native);
            if (value) std::memcpy(value, &n, sizeof n);
            return c.done(SQL_SUCCESS);
        }
        default:
            // Fields not listed, such as row or column numbers, are SQL_ERROR.
            return c.done(SQL_ERROR);
    }
}

}  // extern "C"
