// One connection's SQLite database: the system's main database plus one attached database
// per library, and the execution of one statement with Db2-style errors.
//
// Layout on disk: <data dir>/<SYSTEM>/main.db holds unqualified tables; a library LIB is
// the file <data dir>/<SYSTEM>/LIB.db, attached under the name LIB. A library exists once
// its file exists; "CREATE SCHEMA LIB" (or "CREATE COLLECTION LIB") makes it, and so does
// the first "CREATE TABLE LIB.T ...". Every connection attaches a library the first time
// one of its statements names it.
#pragma once

#include <sqlite3.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "types.h"

namespace kdrv {

inline constexpr const char* kServerPrefix = "[IBM][System i Access ODBC Driver][DB2 for i5/OS]";
inline constexpr const char* kDriverPrefix = "[IBM][System i Access ODBC Driver]";

// Diagnostic records as the server words them, and as the driver itself does.
inline Diag server_error(const char* state, long native, std::string_view text) {
    return Diag{state, native, kServerPrefix + std::string(text)};
}
inline Diag driver_error(const char* state, long native, std::string_view text) {
    return Diag{state, native, kDriverPrefix + std::string(text)};
}

// Values given for a statement's markers that are more or fewer than its markers.
inline Diag wrong_parameter_count() {
    return server_error("07001", -313, "SQL0313 - Number of host variables not valid.");
}

// How many parameter markers a text holds, outside literals and comments.
size_t count_parameter_markers(std::string_view sql);

// A statement longer than max_statement_units, refused in the configured form.
inline Diag statement_too_long(TooLongForm form) {
    switch (form) {
        case TooLongForm::Native54001:
            return server_error("HY000", -54001, "SQL0101 - SQL statement too long or complex.");
        case TooLongForm::Hy090:
            return driver_error("HY090", 0, "Invalid string or buffer length.");
        case TooLongForm::Sql0101:
            break;
    }
    return server_error("54001", -101, "SQL0101 - SQL statement too long or complex.");
}

struct Column {
    std::string name;
    ColumnType type;
    SQLSMALLINT nullable = SQL_NULLABLE;
};

class Database;

// The rows of a query that SQLite has not stepped to yet: read one at a time as the
// application fetches them, so that a result is never held whole and a statement's time
// is spent fetch by fetch, as a server cursor's is. Holds the statement (and with it
// SQLite's read snapshot) until the last row has been read or the result is dropped.
class PendingRows {
public:
    PendingRows(Database& db, sqlite3_stmt* st);
    ~PendingRows();
    PendingRows(const PendingRows&) = delete;
    PendingRows& operator=(const PendingRows&) = delete;

    // Steps to the next row; false at the end (`error` left empty) or when the step failed.
    // Either way the statement is finished: a failed step is never retried, as SQLite would
    // start the query again.
    bool next(std::vector<Cell>& row, Diag& error);
    // Reads the remaining rows into memory and lets the statement and its snapshot go (a
    // failure is kept for the row where it happened); false when it had gone already.
    bool drain();

private:
    bool step(std::vector<Cell>& row, Diag& error);

    Database& db_;
    std::mutex mu_;  // a fetch on one thread, a drain for a write of the connection on another
    sqlite3_stmt* st_;
    std::deque<std::vector<Cell>> drained_;
    std::optional<Diag> drained_error_;
};

struct Result {
    bool has_result_set = false;
    std::vector<Column> columns;
    std::deque<std::vector<Cell>> rows;    // read and not fetched yet
    std::unique_ptr<PendingRows> pending;  // the rows after them, still in SQLite
    SQLLEN row_count = -1;
    bool searched_no_rows = false;  // a searched UPDATE or DELETE that touched no row

    // Takes the next row; false at the end, or when reading it failed (`error` set).
    bool next_row(std::vector<Cell>& row, Diag& error);
};

struct CallOutcome;

// Values of named statement parameters (:NAME, @NAME), keyed by upper-cased name.
using NamedValues = std::map<std::string, Cell>;

class Database {
public:
    static std::unique_ptr<Database> open(const std::string& system_dir, Diag& error);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one statement; takes its parameter values from params[param_pos...] and advances
    // param_pos past them. False with `error` set when the statement fails. A query's first
    // rows are read at once (an error in the first row fails the statement, and columns
    // without a declared type take theirs from these values); the rest stay in
    // `result.pending` until they are fetched. Inside a procedure body (`named`) every row is
    // read at once.
    bool run(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos, const Config& cfg,
             bool autocommit, Result& result, Diag& error, const NamedValues* named = nullptr);
    // Stored procedures (procedures.cpp). The catalog rows of SQLProcedureColumnsW for the
    // patterns (absent: any); a CALL statement with its markers' values taken from
    // params[param_pos...].
    bool procedure_columns(const std::optional<std::string>& schema, const std::optional<std::string>& name,
                           Result& result, Diag& error);
    bool call_procedure(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos,
                        const Config& cfg, bool autocommit, CallOutcome& outcome, Diag& error);
    // The result columns of a statement without running it, as SQLPrepare describes them on
    // Db2: declared types where the columns have them, VARCHAR for expressions. False with
    // `error` when the statement fails as its prepare would.
    bool describe(std::string_view sql, const Config& cfg, std::vector<Column>& columns, Diag& error);
    // Whether the statement (one of a text) fails before it runs, as a server's prepare
    // would: its syntax, the objects it names. True with `error` when it does; nothing is run.
    bool statement_error(std::string_view sql, Diag& error);
    // Ends an open unit of work (manual-commit mode).
    bool end_transaction(bool commit, Diag& error);
    // Safe from any thread: stops a statement that runs on another one.
    void interrupt() { sqlite3_interrupt(db_); }
    sqlite3* handle() const { return db_; }
    // The schema of unqualified names, which CURRENT SCHEMA gives: the user's, as Db2's
    // SQL naming has it (the unqualified tables are in main.db).
    void set_current_schema(std::string schema) { current_schema_ = std::move(schema); }
    const std::string& current_schema() const { return current_schema_; }

    // Queries of this connection whose rows are still being read (PendingRows).
    void pending_opened(PendingRows* p);
    void pending_closed(PendingRows* p);

private:
    Database(sqlite3* db, std::string dir) : db_(db), dir_(std::move(dir)) {}
    bool run_statement(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos,
                       const Config& cfg, bool autocommit, Result& result, Diag& error,
                       const NamedValues* named);
    bool attach(const std::string& lib, Diag& error);
    void attach_named_libraries(std::string_view sql);
    bool special_statement(std::string_view sql, Result& result, Diag& error, bool& handled);
    // MERGE, run as an UPDATE and an INSERT in one unit of work (merge_run.cpp).
    bool run_merge(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos, bool autocommit,
                   Result& result, Diag& error);
    // Refills the QSYS2 and SYSIBM catalog tables from the libraries on disk (catalog.cpp).
    bool refresh_catalog(const Config& cfg, Diag& error);
    bool procedure_statement(std::string_view sql, Result& result, Diag& error, bool& handled);

    // A write on a connection whose own unfinished queries hold a snapshot that another
    // connection's commit has made stale fails at once in SQLite (SQLITE_BUSY_SNAPSHOT),
    // where Db2 would just write. The queries are read to their end into memory, which lets
    // the snapshot go; true when the write should be tried again.
    bool drain_for_write(int rc);

    sqlite3* db_;
    std::string dir_;
    std::string current_schema_;
    std::set<std::string> attached_;
    std::mutex pending_mu_;
    std::set<PendingRows*> pending_;
};

// The next statement of a multi-statement text, starting at `pos`; false when only blanks,
// semicolons and comments are left. Semicolons inside literals, comments and trigger
// bodies do not split.
bool next_statement(std::string_view batch, size_t& pos, std::string& statement);

// The values of the row the statement is on.
std::vector<Cell> row_cells(sqlite3_stmt* st);

// Binds params[param_pos...] to the statement's markers and advances param_pos past them.
void bind_cells(sqlite3_stmt* st, const std::vector<Cell>& params, size_t& param_pos);

// Maps an SQLite failure to the SQLSTATE, native code and message Db2 for i gives.
Diag map_sqlite_error(sqlite3* db, int rc);

}  // namespace kdrv
