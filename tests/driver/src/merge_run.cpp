// Database::run_merge: the MERGE as one unit of work on SQLite.
#include "database.h"
#include "merge.h"

namespace kdrv {

namespace {

// Prepares the statement, binds the rows' values and takes its first step; the step's code.
int step_once(sqlite3* db, const std::string& sql, const std::vector<Cell>& params, size_t first_param) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc == SQLITE_OK) {
        size_t pos = first_param;
        bind_cells(st, params, pos);
        rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return rc;
}

// Runs one write; the changed rows are added to `changed`.
bool write_with_rows(sqlite3* db, const std::string& sql, const std::vector<Cell>& params, size_t first_param,
                     SQLLEN& changed, Diag& error) {
    int rc = step_once(db, sql, params, first_param);
    if (rc != SQLITE_DONE) {
        error = map_sqlite_error(db, rc);
        return false;
    }
    changed += static_cast<SQLLEN>(sqlite3_changes64(db));
    return true;
}

// Db2 refuses to update one target row from two source rows (SQL0788).
bool no_row_matched_twice(sqlite3* db, const MergeParts& parts, const std::vector<Cell>& params,
                          size_t first_param, Diag& error) {
    int rc = step_once(db, merge_repeated_match_sql(parts), params, first_param);
    if (rc == SQLITE_DONE) return true;
    error = rc == SQLITE_ROW
                ? server_error("21506", -788,
                               "SQL0788 - Same row of target table was identified more than once "
                               "for an update, delete or merge.")
                : map_sqlite_error(db, rc);
    return false;
}

}  // namespace

bool Database::run_merge(std::string_view sql, const std::vector<Cell>& params, size_t& param_pos,
                         bool autocommit, Result& result, Diag& error) {
    MergeParts parts;
    std::string why;
    if (!parse_merge(sql, parts, why)) {
        error = server_error("42601", -104, "SQL0104 - Token was not valid. (MERGE: " + why + ")");
        return false;
    }
    if (param_pos + static_cast<size_t>(parts.markers) > params.size()) {
        error = wrong_parameter_count();
        return false;
    }
    // Db2 runs a MERGE as one statement: all of it or nothing. On its own (autocommit) the
    // write lock is taken at once, so concurrent writers queue on the busy timeout instead
    // of failing when their snapshot goes stale between the UPDATE and the INSERT.
    const bool own_unit = autocommit && sqlite3_get_autocommit(db_);
    const char* begin = own_unit ? "BEGIN IMMEDIATE" : "SAVEPOINT kdrv_merge";
    int rc = sqlite3_exec(db_, begin, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && drain_for_write(sqlite3_extended_errcode(db_)))
        rc = sqlite3_exec(db_, begin, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error = map_sqlite_error(db_, rc);
        return false;
    }
    SQLLEN changed = 0;
    const std::string update = merge_update_sql(parts);
    bool ok = (update.empty() || (no_row_matched_twice(db_, parts, params, param_pos, error) &&
                                  write_with_rows(db_, update, params, param_pos, changed, error))) &&
              write_with_rows(db_, merge_insert_sql(parts), params, param_pos, changed, error);
    if (ok) {
        rc = sqlite3_exec(db_, own_unit ? "COMMIT" : "RELEASE kdrv_merge", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            error = map_sqlite_error(db_, rc);
            ok = false;
        }
    }
    if (!ok) {
        if (own_unit) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        } else {
            sqlite3_exec(db_, "ROLLBACK TO kdrv_merge", nullptr, nullptr, nullptr);
            sqlite3_exec(db_, "RELEASE kdrv_merge", nullptr, nullptr, nullptr);
        }
        return false;
    }
    param_pos += static_cast<size_t>(parts.markers);
    result = Result{};
    result.row_count = changed;
    // Like a searched UPDATE, a MERGE that changed nothing answers SQL_NO_DATA (SQLCODE +100).
    result.searched_no_rows = changed == 0;
    return true;
}

}  // namespace kdrv
