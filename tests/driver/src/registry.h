// Process-wide state of the stand-in driver: configuration, scripted behaviour, the call
// log and handle counters. Shared by every handle on every thread, guarded by one mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kdrv {

struct Diag {
    std::string state;
    long native = 0;
    std::string message;
};

// How a statement longer than max_statement_units is refused: SQLSTATE 54001 with
// native -101 (the server's SQL0101), native -54001 under a general SQLSTATE, or the
// driver's own HY090 (invalid string or buffer length).
enum class TooLongForm { Sql0101, Native54001, Hy090 };

struct Config {
    std::string data_dir;                      // empty: a per-process directory made on first use
    std::map<std::string, std::string> users;  // upper-cased user -> password
    std::vector<std::string> systems;          // upper-cased system names that "answer"
    bool db2_timestamps = false;               // TIMESTAMP columns as 2024-03-07-09.05.00.001500
    bool fold_names = true;                    // column names upper-cased like Db2 folds identifiers
    size_t max_statement_units = 0;            // 0: no limit; longer statements are refused
    TooLongForm too_long_form = TooLongForm::Sql0101;
    bool log_enabled = true;
    size_t log_limit = 500000;  // oldest lines dropped beyond this
};

// What one entry point call is, as far as scripted rules can match it.
struct CallSite {
    std::string_view function;  // entry point name, e.g. "SQLExecDirectW"
    std::string_view text;      // statement text (statement calls) or connection string (connect)
    std::string_view system;    // system of the connection, upper-cased; empty when unknown
    long connection = 0;        // connection handle id; 0 when unknown
    int column = 0;             // SQLGetData column
    int ctype = 0;              // SQLGetData C type
};

struct Failure {
    short rc = -1;  // SQL_ERROR unless the rule names another return code
    bool has_diag = true;
    Diag diag;
};

struct Outcome {
    int delay_ms = 0;
    std::optional<Failure> failure;
    std::vector<Diag> warnings;
    bool no_total = false;
};

class Registry {
public:
    static Registry& get();

    // Configuration. `reset_config` re-reads the environment (KDRV_* variables).
    Config config();
    bool db2_timestamps();  // read per value fetched, without copying the whole configuration
    void reset_config();
    bool configure(std::string_view key, std::string_view value, std::string& error);
    // The driver then knows exactly one user, with exactly this password.
    void set_login(std::string_view user, std::string_view password);
    std::string data_dir();  // creates the per-process directory on first use
    void remove_auto_dir();

    // Scripted behaviour; see kdrv_control.h for the directive grammar.
    int script(std::string_view directive, std::string& error);
    Outcome consult(const CallSite& site);
    int rule_fired(int id);
    void clear_rules();

    // Connections that are open and which of them report themselves dead.
    void connection_opened(long id, const std::string& system);
    void connection_closed(long id);
    bool is_dead(long id);
    long last_connection();

    // Call log.
    void log(std::string line);
    std::string log_text();
    void clear_log();

    std::atomic<long> open_env{0}, open_dbc{0}, open_stmt{0}, connected{0};
    std::atomic<long> next_id{1};

private:
    Registry();
    struct Impl;
    Impl* impl_;
};

}  // namespace kdrv
