/* Control interface of the stand-in Db2 for i ODBC driver (libkestrune_testdrv.so).
 *
 * Tests load the same library file that the driver manager loads (dlopen or ctypes with
 * its path); a process then shares one driver instance, so whatever is configured or
 * scripted here applies to the connections the driver manager opens.
 *
 * Configuration (kdrv_configure keys; kdrv_reset re-reads the environment variables):
 *   data_dir             KDRV_DATA_DIR              where the systems' databases live
 *                                                   (default: $TMPDIR/kdrv-<pid>, removed at exit)
 *   users | add_user     KDRV_USERS                 "USER:password,..." (default TESTUSER:TESTPWD);
 *                                                   user names ignore case, passwords do not
 *   kdrv_set_login(user, password) instead makes that the only user, with a password that may
 *   hold any character (',' and ':' included)
 *   systems | add_system KDRV_SYSTEMS               "SYS1,SYS2" (default TESTSYS); others are unreachable
 *   timestamp_form       KDRV_TIMESTAMP_FORM        odbc (2024-03-07 09:05:00.001500, default)
 *                                                   or db2 (2024-03-07-09.05.00.001500)
 *   fold_names           KDRV_FOLD_NAMES            1 (default): column names upper-cased as Db2 folds them
 *   max_statement_units  KDRV_MAX_STATEMENT_UNITS   longer statements (UTF-16 units) fail 54001/-101; 0 = no
 * limit too_long_form        KDRV_TOO_LONG_FORM         how those are refused: sql0101 (54001/-101, default),
 *                                                   native54001 (HY000/-54001) or hy090 (HY090/0)
 *   log                  KDRV_LOG                   1 (default) / 0: keep the call log
 *   log_limit            -                          lines kept (oldest dropped), default 500000
 *
 * Script directives (kdrv_script): a verb followed by key=value options; a value may be
 * double-quoted with backslash escapes: message="two words".
 *   fail     the call fails: SQL_ERROR (or rc=) with one record state=/native=/message=
 *            (defaults HY000, -901, a driver message)
 *   nodiag   the call fails (SQL_ERROR or rc=) and posts no diagnostic record at all
 *   timeout  the call fails with HYT00 (native -666 unless native=)
 *   info     the call runs; a success becomes SQL_SUCCESS_WITH_INFO with a record
 *            (default state 01000)
 *   delay    the call first waits ms=<milliseconds>; SQLCancel ends the wait with HY008 and
 *            a statement query timeout or a connection login timeout ends it with HYT00
 *   nototal  SQLGetData reports SQL_NO_TOTAL instead of the remaining length while a
 *            value does not fit (default on=SQLGetData)
 *   dead     conn=<id>|all or system=<name>: those open connections report
 *            SQL_ATTR_CONNECTION_DEAD = 1 and fail statements with 08S01
 *   alive    conn=<id>|all or system=<name>: undoes dead
 * Options of fail/nodiag/timeout/info/delay/nototal:
 *   on=exec (default: SQLExecDirectW and SQLExecute) | connect (SQLDriverConnectW) |
 *      any entry point name (SQLFetch, SQLGetData, SQLGetConnectAttr[W], ...)
 *   match=<text>    statement text (connection string for connect) contains this text
 *   system=<name>   connection to this system      conn=<id>   this connection
 *   column=<n> ctype=<c>   SQLGetData of this column / C type
 *   skip=<n>        let the first n matching calls pass       times=<n>|always (default 1)
 *   delay=<ms>      wait before the effect (any verb)
 * kdrv_script returns the rule id (> 0), 0 for dead/alive, -1 on a syntax error
 * (kdrv_last_error tells why). kdrv_rule_fired(id) counts the calls a rule acted on.
 *
 * Call log (kdrv_call_log): one line per entry point call, in call order:
 *   <function> <handle> rc=<return code> key=value ...
 * Handles are named E<n>, C<n>, S<n>; text values are double-quoted with backslash
 * escapes (sql="...").
 */
#ifndef KDRV_CONTROL_H
#define KDRV_CONTROL_H

#define KDRV_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

KDRV_API void kdrv_reset(void); /* rules, dead marks, log cleared; config from env */
KDRV_API int kdrv_configure(const char* key, const char* value);     /* 0 ok, -1 error */
KDRV_API int kdrv_set_login(const char* user, const char* password); /* 0 ok, -1 error */
KDRV_API int kdrv_script(const char* directive);                     /* rule id > 0, 0, or -1 */
KDRV_API int kdrv_rule_fired(int rule_id);                           /* -1 for an unknown id */
KDRV_API const char* kdrv_last_error(void);                          /* this thread's last control error */
KDRV_API char* kdrv_call_log(void); /* malloc'ed text; release with kdrv_free */
KDRV_API void kdrv_clear_log(void);
KDRV_API void kdrv_free(void* p);
KDRV_API long kdrv_open_handles(const char* kind); /* "env", "dbc", "stmt", "connected"; -1 unknown */
KDRV_API long kdrv_last_connection_id(void);       /* id of the latest successful connect (C<id>) */
KDRV_API char* kdrv_data_dir(void);                /* malloc'ed; release with kdrv_free */

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && !defined(KDRV_BUILDING_DRIVER)
#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kdrv {

// Opens the driver library by path and resolves the control functions.
class Control {
public:
    explicit Control(const std::string& path) {
        lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
        load(reset_, "kdrv_reset");
        load(configure_, "kdrv_configure");
        load(script_, "kdrv_script");
        load(rule_fired_, "kdrv_rule_fired");
        load(last_error_, "kdrv_last_error");
        load(call_log_, "kdrv_call_log");
        load(clear_log_, "kdrv_clear_log");
        load(free_, "kdrv_free");
        load(open_handles_, "kdrv_open_handles");
        load(last_connection_id_, "kdrv_last_connection_id");
        load(data_dir_, "kdrv_data_dir");
    }
    ~Control() {
        if (lib_) dlclose(lib_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    void reset() { reset_(); }
    void configure(const std::string& key, const std::string& value) {
        if (configure_(key.c_str(), value.c_str()) != 0) throw std::invalid_argument(last_error_());
    }
    int script(const std::string& directive) {
        int id = script_(directive.c_str());
        if (id < 0) throw std::invalid_argument(last_error_());
        return id;
    }
    int rule_fired(int id) { return rule_fired_(id); }
    std::string call_log() { return take(call_log_()); }
    void clear_log() { clear_log_(); }
    long open_handles(const char* kind) { return open_handles_(kind); }
    long last_connection_id() { return last_connection_id_(); }
    std::string data_dir() { return take(data_dir_()); }

private:
    template <class F>
    void load(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(lib_, name));
        if (!f) throw std::runtime_error(std::string("missing ") + name);
    }
    std::string take(char* p) {
        std::string s = p ? p : "";
        free_(p);
        return s;
    }

    void* lib_ = nullptr;
    void (*reset_)(void) = nullptr;
    int (*configure_)(const char*, const char*) = nullptr;
    int (*script_)(const char*) = nullptr;
    int (*rule_fired_)(int) = nullptr;
    const char* (*last_error_)(void) = nullptr;
    char* (*call_log_)(void) = nullptr;
    void (*clear_log_)(void) = nullptr;
    void (*free_)(void*) = nullptr;
    long (*open_handles_)(const char*) = nullptr;
    long (*last_connection_id_)(void) = nullptr;
    char* (*data_dir_)(void) = nullptr;
};

}  // namespace kdrv
#endif

#endif /* KDRV_CONTROL_H */
