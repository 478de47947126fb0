// The driver's handles and the bookkeeping every entry point shares: validation, the
// diagnostics of a handle, scripted behaviour and the call log line.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database.h"
#include "procedures.h"
#include "registry.h"
#include "text.h"

namespace kdrv {

enum class Kind : uint32_t { Env = 0x4b454e56, Dbc = 0x4b444243, Stmt = 0x4b53544d, Dead = 0 };

struct Handle {
    explicit Handle(Kind k, char letter);
    Kind kind;
    long id;
    std::string tag;  // "E1", "C2", "S3": how the call log names the handle
    std::mutex diag_mu;
    std::vector<Diag> diags;

    void clear_diags();
    void post(Diag d);
    std::vector<Diag> diag_copy();
};

struct Stmt;

struct Env : Handle {
    Env() : Handle(Kind::Env, 'E') {}
    SQLINTEGER odbc_version = SQL_OV_ODBC3;
};

struct Dbc : Handle {
    explicit Dbc(Env* e) : Handle(Kind::Dbc, 'C'), env(e) {}
    Env* env;
    bool connected = false;
    std::string system;  // upper-cased
    std::string user;
    std::unique_ptr<Database> db;
    SQLUINTEGER login_timeout = 0;
    bool autocommit = true;
    std::mutex stmts_mu;
    std::set<Stmt*> stmts;
};

struct ParamBinding {
    SQLSMALLINT io = SQL_PARAM_INPUT;
    SQLSMALLINT ctype = 0;
    SQLSMALLINT sqltype = 0;
    SQLULEN column_size = 0;
    SQLSMALLINT digits = 0;
    SQLPOINTER value = nullptr;
    SQLLEN buffer_length = 0;
    SQLLEN* indicator = nullptr;
};

// A column bound with SQLBindCol: arrays of SQL_ATTR_ROW_ARRAY_SIZE elements, bound column-wise.
struct ColumnBinding {
    SQLSMALLINT ctype = 0;
    SQLPOINTER value = nullptr;
    SQLLEN buffer_length = 0;
    SQLLEN* indicator = nullptr;
};

struct Stmt : Handle {
    explicit Stmt(Dbc* d) : Handle(Kind::Stmt, 'S'), dbc(d) {}
    Dbc* dbc;
    std::map<int, ParamBinding> params;
    SQLULEN query_timeout = 0;

    // The executed text, split into statements as they run one after another.
    std::string prepared;  // SQLPrepareW text, run by SQLExecute
    // Its result columns before it runs, read on the first SQLNumResultCols that asks.
    std::optional<std::vector<Column>> described;
    std::string batch;
    size_t batch_pos = 0;
    std::vector<Cell> values;
    size_t value_pos = 0;
    bool executed = false;
    Result result;
    // The row SQLGetData reads (the last one fetched, while there is one).
    std::vector<Cell> current;
    bool on_row = false;
    // A row that failed to be read after others of the same rowset had been: the next
    // SQLFetch reports it.
    std::optional<Diag> deferred_error;

    // Block fetch: bound columns, the rowset size and where SQLFetch reports on it.
    std::map<int, ColumnBinding> bound;
    SQLULEN row_array_size = 1;
    SQLULEN* rows_fetched = nullptr;
    SQLUSMALLINT* row_status = nullptr;
    // The rows of the last rowset of more than one row, for SQLSetPos(SQL_POSITION).
    std::vector<std::vector<Cell>> rowset_rows;

    // Progress of SQLGetData on the current column.
    int gd_column = 0;
    SQLSMALLINT gd_ctype = 0;
    bool gd_started = false;
    bool gd_null = false;
    bool gd_fixed = false;  // a fixed-size C value: read whole, once
    std::string gd_data;
    size_t gd_offset = 0;

    // Parameters whose values arrive through SQLParamData/SQLPutData. SQLCancel
    // reads the flag from any thread, also while another thread executes.
    std::atomic<bool> dae_active = false;
    std::vector<int> dae_pending;
    int dae_current = 0;
    std::map<int, std::optional<std::string>> dae_data;

    // The results of an executed CALL not yet reached with SQLMoreResults, and its OUT and
    // INOUT values, written to their buffers once the last result has been passed.
    std::vector<Result> call_results;
    size_t call_next = 0;
    std::vector<CallOutput> call_outputs;

    // SQLCancel arrives on another thread while a statement runs.
    std::mutex run_mu;
    bool busy = false;
    bool cancel = false;

    void close_cursor();
};

template <class H>
H* as(SQLHANDLE h, Kind k) {
    auto* p = static_cast<H*>(h);
    return (p && p->kind == k) ? p : nullptr;
}

// One entry point call: collects the arguments for its call-log line, applies scripted
// behaviour, and writes the line with the return code when the call ends.
class Call {
public:
    Call(const char* function, Handle* h);
    Call(const Call&) = delete;

    template <class T>
    Call& arg(const char* key, const T& v) {
        args_ << ' ' << key << '=' << v;
        return *this;
    }
    Call& text(const char* key, std::string_view v) {
        args_ << ' ' << key << '=' << quote(v);
        return *this;
    }
    Call& tag(const char* key, const std::string& v) {
        args_ << ' ' << key << '=' << v;
        return *this;
    }

    // Consults the scripted rules; a value means the call ends now with that return code.
    // `cancel_stmt` makes a scripted delay stop early when SQLCancel arrives; `limit_ms`
    // stops it at a timeout with HYT00.
    std::optional<SQLRETURN> scripted(const CallSite& site, Stmt* cancel_stmt = nullptr, long limit_ms = 0,
                                      const char* limit_message = nullptr);
    bool no_total() const { return no_total_; }

    // Ends the call: pending scripted warnings turn SQL_SUCCESS into SQL_SUCCESS_WITH_INFO.
    SQLRETURN done(SQLRETURN rc);
    // Posts a record on the handle and ends the call with SQL_ERROR.
    SQLRETURN fail(const char* state, long native, const std::string& message);
    SQLRETURN fail(Diag diag);

private:
    const char* function_;
    Handle* handle_;
    std::ostringstream args_;
    std::vector<Diag> warnings_;
    bool no_total_ = false;
};

}  // namespace kdrv
