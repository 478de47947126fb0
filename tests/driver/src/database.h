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

#include <map>
#include <memory>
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

struct Result {
    bool has_result_set = false;
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    SQLLEN row_count = -1;
    bool searched_no_rows = false;  // a searched UPDATE or DELETE that touched no row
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
    // param_pos past them. False with `error` set when the statement fails.
    bool run(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos, const Config& cfg,
             bool autocommit, Result& result, Diag& error, const NamedValues* named = nullptr);
    // Stored procedures (procedures.cpp). The catalog rows of SQLProcedureColumnsW for the
    // patterns (absent: any); a CALL statement with its markers' values taken from
    // params[param_pos...].
    bool procedure_columns(const std::optional<std::string>& schema, const std::optional<std::string>& name,
                           Result& result, Diag& error);
    bool call_procedure(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos,
                        const Config& cfg, bool autocommit, CallOutcome& outcome, Diag& error);
    // Ends an open unit of work (manual-commit mode).
    bool end_transaction(bool commit, Diag& error);
    // Safe from any thread: stops a statement that runs on another one.
    void interrupt() { sqlite3_interrupt(db_); }

private:
    Database(sqlite3* db, std::string dir) : db_(db), dir_(std::move(dir)) {}
    bool attach(const std::string& lib, Diag& error);
    void attach_named_libraries(std::string_view sql);
    bool special_statement(std::string_view sql, Result& result, Diag& error, bool& handled);
    // MERGE, run as an UPDATE and an INSERT in one unit of work (merge_run.cpp).
    bool run_merge(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos, bool autocommit,
                   Result& result, Diag& error);
    // Refills the QSYS2 and SYSIBM catalog tables from the libraries on disk (catalog.cpp).
    bool refresh_catalog(const Config& cfg, Diag& error);
    bool procedure_statement(std::string_view sql, Result& result, Diag& error, bool& handled);

    sqlite3* db_;
    std::string dir_;
    std::set<std::string> attached_;
};

// The next statement of a multi-statement text, starting at `pos`; false when only blanks,
// semicolons and comments are left. Semicolons inside literals, comments and trigger
// bodies do not split.
bool next_statement(std::string_view batch, size_t& pos, std::string& statement);

// Binds params[param_pos...] to the statement's markers and advances param_pos past them.
void bind_cells(sqlite3_stmt* st, const std::vector<Cell>& params, size_t& param_pos);

// Maps an SQLite failure to the SQLSTATE, native code and message Db2 for i gives.
Diag map_sqlite_error(sqlite3* db, int rc);

}  // namespace kdrv
