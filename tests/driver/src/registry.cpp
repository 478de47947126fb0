/*
 * Keeps the driver's process-wide state behind one mutex. That state is the configuration read
 * from KDRV_* environment variables and changed by configure, scripted rules, open and dead
 * connections, and a bounded log. script turns a directive into a Rule, or flips dead marks at
 * once. consult checks a CallSite against the rules in creation order and spends those that apply,
 * and rule_fired reports how often one did. The registry is made on first use and never destroyed.
 * A static object removes, at exit, a data directory that data_dir created itself.
 */
#include "registry.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "text.h"

namespace kdrv {

namespace {

// One scripted rule. A zero or empty filter matches anything. skip counts matching calls to pass
// over first, times counts remaining uses (0 once spent), and fired counts uses.
struct Rule {
    int id = 0;
    std::string verb;    // fail, nodiag, info, delay, timeout, nototal
    std::string on;      // exec, connect, or an entry point name
    std::string match;   // substring of the statement text / connection string
    std::string system;  // upper-cased; empty: any
    long conn = 0;       // 0: any
    int column = 0;      // 0: any
    std::optional<int> ctype;
    int skip = 0;
    int times = 1;  // -1: always
    std::optional<std::string> state;
    std::optional<long> native;
    std::optional<std::string> message;
    int delay_ms = 0;
    std::optional<int> rc;
    int fired = 0;
};

// The fallback applies only when the variable is unset; set but empty gives an empty string.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

// Splits on sep, trims each item and drops empty ones, so "a, ,b," gives "a" and "b".
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        std::string item = trim(s.substr(start, end - start));
        if (!item.empty()) out.push_back(item);
        start = end + 1;
    }
    return out;
}

// Anything else, empty text included, is false.
bool parse_bool(std::string_view v) {
    std::string u = upper_ascii(trim(v));
    return u == "1" || u == "TRUE" || u == "YES" || u == "ON";
}

// The whole trimmed text must be a base-10 number: "12" passes, while "12x" and "" fail.
bool parse_long(std::string_view v, long& out) {
    std::string t = trim(v);
    if (t.empty()) return false;
    char* end = nullptr;
    out = std::strtol(t.c_str(), &end, 10);
    return *end == 0;
}

// Case-insensitive; unknown text returns false and leaves out unchanged.
bool parse_too_long_form(std::string_view v, TooLongForm& out) {
    const std::string u = upper_ascii(trim(v));
    if (u == "SQL0101") {
        out = TooLongForm::Sql0101;
    } else if (u == "NATIVE54001") {
        out = TooLongForm::Native54001;
    } else if (u == "HY090") {
        out = TooLongForm::Hy090;
    } else {
        return false;
    }
    return true;
}

// Splits a directive into words; a word may contain a double-quoted part with backslash
// escapes (key="a value with blanks").
bool tokenize(std::string_view s, std::vector<std::string>& words, std::string& error) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        std::string w;
        // A word runs to the next blank or tab outside quotes. A quoted part joins the characters
        // around it, so match="a b" gives the word match=a b. \n and \t become newline and tab,
        // and any other escaped character is taken literally.
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
            if (s[i] == '"') {
                ++i;
                bool closed = false;
                while (i < s.size()) {
                    char c = s[i++];
                    if (c == '\\' && i < s.size()) {
                        char e = s[i++];
                        w.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                    } else if (c == '"') {
                        closed = true;
                        break;
                    } else {
                        w.push_back(c);
                    }
                }
                if (!closed) {
                    error = "unterminated quoted value";
                    return false;
                }
            } else {
                w.push_back(s[i++]);
            }
        }
        words.push_back(w);
    }
    return true;
}

// EXEC and CONNECT each cover two entry points. Otherwise the upper-cased function name must equal
// on, with or without its trailing W, so SQLGETDATA matches both SQLGetData and SQLGetDataW.
bool on_matches(const std::string& on, std::string_view fn) {
    if (on == "EXEC") return fn == "SQLExecDirectW" || fn == "SQLExecute";
    if (on == "CONNECT") return fn == "SQLDriverConnectW" || fn == "SQLConnectW";
    std::string f = upper_ascii(fn);
    return on == f || (f.size() > 1 && f.back() == 'W' && on == f.substr(0, f.size() - 1));
}

}  // namespace

// open maps connection ids to system names, and dead holds ids scripted dead. log is trimmed to
// cfg.log_limit, oldest first. auto_dir marks a directory made by data_dir(). Rule ids start at 1,
// so they never clash with script's 0 and -1 returns.
struct Registry::Impl {
    std::mutex mu;
    Config cfg;
    bool auto_dir = false;
    std::vector<Rule> rules;
    int next_rule = 1;
    std::map<long, std::string> open;  // connection id -> system
    std::set<long> dead;
    long last_conn = 0;
    std::deque<std::string> log;
    unsigned long seq = 0;

    // Deletes only a directory this process created, ignoring errors.
    void remove_auto_dir() {
        std::lock_guard lk(mu);
        if (auto_dir && !cfg.data_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(cfg.data_dir, ec);
            auto_dir = false;
        }
    }

    // Rebuilds the whole configuration; values not read from the environment, such as log_limit,
    // return to their Config defaults. A directory made earlier is kept when KDRV_DATA_DIR is
    // unset, and deleted when one is configured.
    void load_env() {
        std::string keep_dir = auto_dir ? cfg.data_dir : std::string();
        cfg = Config{};
        cfg.data_dir = env_or("KDRV_DATA_DIR", "");
        if (cfg.data_dir.empty()) {
            cfg.data_dir = keep_dir;
        } else if (auto_dir) {
            // the process directory is left behind when a directory is configured; remove it now
            std::error_code ec;
            std::filesystem::remove_all(keep_dir, ec);
            auto_dir = false;
        }
        for (const auto& u : split(env_or("KDRV_USERS", "TESTUSER:TESTPWD"), ',')) {
            auto colon = u.find(':');
            if (colon == std::string::npos) continue;
            cfg.users[upper_ascii(trim(u.substr(0, colon)))] = u.substr(colon + 1);
        }
        for (const auto& s : split(env_or("KDRV_SYSTEMS", "TESTSYS"), ','))
            cfg.systems.push_back(upper_ascii(s));
        cfg.db2_timestamps = upper_ascii(env_or("KDRV_TIMESTAMP_FORM", "odbc")) == "DB2";
        cfg.fold_names = parse_bool(env_or("KDRV_FOLD_NAMES", "1"));
        long n = 0;
        // Zero, negative or non-numeric text leaves the default.
        if (parse_long(env_or("KDRV_MAX_STATEMENT_UNITS", "0"), n) && n > 0)
            cfg.max_statement_units = static_cast<size_t>(n);
        // An unknown form leaves the default.
        parse_too_long_form(env_or("KDRV_TOO_LONG_FORM", "sql0101"), cfg.too_long_form);
        cfg.log_enabled = parse_bool(env_or("KDRV_LOG", "1"));
    }
};

Registry& Registry::get() {
    // Deliberately never destroyed: threads of the application may still call into the
    // driver while the process exits. The library pins itself in memory (entry.cpp), so
    // this state lives exactly as long as the process.
    static Registry* r = new Registry;
    return *r;
}

void Registry::remove_auto_dir() { impl_->remove_auto_dir(); }

namespace {
// The per-process data directory disappears with the process; a configured one stays.
struct AutoDirCleanup {
    // Runs during static destruction at normal exit.
    ~AutoDirCleanup() { Registry::get().remove_auto_dir(); }
} auto_dir_cleanup;
}  // namespace

Registry::Registry() : impl_(new Impl) { impl_->load_env(); }

// Returns a copy taken under the lock; later changes do not reach it.
Config Registry::config() {
    std::lock_guard lk(impl_->mu);
    return impl_->cfg;
}

bool Registry::db2_timestamps() {
    std::lock_guard lk(impl_->mu);
    return impl_->cfg.db2_timestamps;
}

void Registry::reset_config() {
    std::lock_guard lk(impl_->mu);
    impl_->load_env();
}

// With no directory configured, creates TMPDIR (or /tmp)/kdrv-<pid> on first use and marks it for
// removal at exit. create_directories throws when it cannot create the directory.
std::string Registry::data_dir() {
    std::lock_guard lk(impl_->mu);
    if (impl_->cfg.data_dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path p =
            std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("kdrv-" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        impl_->cfg.data_dir = p.string();
        impl_->auto_dir = true;
    }
    return impl_->cfg.data_dir;
}

// Replaces all users with this one login.
void Registry::set_login(std::string_view user, std::string_view password) {
    std::lock_guard lk(impl_->mu);
    impl_->cfg.users.clear();
    impl_->cfg.users[upper_ascii(trim(user))] = std::string(password);
}

// Keys are case-insensitive. USERS and SYSTEMS replace their lists, while ADD_USER and ADD_SYSTEM
// append. A bad value returns false with error, but user entries before a bad one stay applied.
bool Registry::configure(std::string_view key_in, std::string_view value, std::string& error) {
    std::lock_guard lk(impl_->mu);
    Config& c = impl_->cfg;
    std::string key = upper_ascii(trim(key_in));
    long n = 0;
    // Setting a directory drops the auto mark, so a directory created earlier is no longer removed
    // at exit.
    if (key == "DATA_DIR") {
        c.data_dir = std::string(value);
        impl_->auto_dir = false;
    } else if (key == "USERS" || key == "ADD_USER") {
        if (key == "USERS") c.users.clear();
        for (const auto& u : split(value, ',')) {
            auto colon = u.find(':');
            if (colon == std::string::npos) {
                error = "user entry without ':' : " + u;
                return false;
            }
            c.users[upper_ascii(trim(u.substr(0, colon)))] = u.substr(colon + 1);
        }
    } else if (key == "SYSTEMS" || key == "ADD_SYSTEM") {
        if (key == "SYSTEMS") c.systems.clear();
        for (const auto& s : split(value, ',')) c.systems.push_back(upper_ascii(s));
    } else if (key == "TIMESTAMP_FORM") {
        std::string v = upper_ascii(trim(value));
        if (v != "DB2" && v != "ODBC") {
            error = "timestamp_form is db2 or odbc";
            return false;
        }
        c.db2_timestamps = v == "DB2";
    } else if (key == "FOLD_NAMES") {
        c.fold_names = parse_bool(value);
    } else if (key == "MAX_STATEMENT_UNITS") {
        // Zero is accepted here, while LOG_LIMIT must be positive.
        if (!parse_long(value, n) || n < 0) {
            error = "max_statement_units needs a number";
            return false;
        }
        c.max_statement_units = static_cast<size_t>(n);
    } else if (key == "TOO_LONG_FORM") {
        if (!parse_too_long_form(value, c.too_long_form)) {
            error = "too_long_form is sql0101, native54001 or hy090";
            return false;
        }
    } else if (key == "LOG") {
        c.log_enabled = parse_bool(value);
    } else if (key == "LOG_LIMIT") {
        if (!parse_long(value, n) || n <= 0) {
            error = "log_limit needs a positive number";
            return false;
        }
        c.log_limit = static_cast<size_t>(n);
    } else {
        error = "unknown configuration key: " + std::string(key_in);
        return false;
    }
    return true;
}

// Returns the new rule's id, 0 for DEAD or ALIVE, and -1 with error. Every word after the verb is
// key=value with a case-insensitive key, for example "fail match=SELECT times=2". A parse error
// returns before anything changes.
int Registry::script(std::string_view directive, std::string& error) {
    std::vector<std::string> words;
    if (!tokenize(directive, words, error)) return -1;
    if (words.empty()) {
        error = "empty directive";
        return -1;
    }
    Rule r;
    r.verb = upper_ascii(words[0]);
    // Never destroyed, like the registry: a thread may script rules while the process exits.
    static const auto* const verbs =
        new std::set<std::string>{"FAIL", "NODIAG", "INFO", "DELAY", "TIMEOUT", "NOTOTAL", "DEAD", "ALIVE"};
    if (!verbs->count(r.verb)) {
        error = "unknown verb: " + words[0];
        return -1;
    }
    bool all_conns = false;
    bool times_given = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto eq = w.find('=');
        if (eq == std::string::npos) {
            error = "expected key=value: " + w;
            return -1;
        }
        std::string key = upper_ascii(w.substr(0, eq));
        std::string val = w.substr(eq + 1);
        long n = 0;
        auto need_num = [&](long& out) {
            if (!parse_long(val, out)) {
                error = "not a number for " + key + ": " + val;
                return false;
            }
            return true;
        };
        if (key == "ON") {
            r.on = upper_ascii(val);
        } else if (key == "MATCH") {
            r.match = val;
        } else if (key == "SYSTEM") {
            r.system = upper_ascii(trim(val));
        } else if (key == "CONN") {
            if (upper_ascii(val) == "ALL") {
                all_conns = true;
            } else if (!need_num(r.conn)) {
                return -1;
            }
        } else if (key == "COLUMN") {
            if (!need_num(n)) return -1;
            r.column = static_cast<int>(n);
        } else if (key == "CTYPE") {
            if (!need_num(n)) return -1;
            r.ctype = static_cast<int>(n);
        } else if (key == "SKIP") {
            if (!need_num(n)) return -1;
            r.skip = static_cast<int>(n);
        } else if (key == "TIMES") {
            times_given = true;
            if (upper_ascii(val) == "ALWAYS") {
                r.times = -1;
            } else {
                // times is ALWAYS or a number of at least 1.
                if (!need_num(n) || n < 1) {
                    error = "times is a positive number or always";
                    return -1;
                }
                r.times = static_cast<int>(n);
            }
        } else if (key == "STATE") {
            if (val.size() != 5) {
                error = "an SQLSTATE has five characters: " + val;
                return -1;
            }
            r.state = val;
        } else if (key == "NATIVE") {
            if (!need_num(n)) return -1;
            r.native = n;
        } else if (key == "MESSAGE") {
            r.message = val;
        } else if (key == "MS" || key == "DELAY") {
            if (!need_num(n) || n < 0) return -1;
            r.delay_ms = static_cast<int>(n);
        } else if (key == "RC") {
            if (!need_num(n)) return -1;
            r.rc = static_cast<int>(n);
        } else {
            error = "unknown key: " + key;
            return -1;
        }
    }
    std::lock_guard lk(impl_->mu);
    // DEAD and ALIVE act at once on the connections open now, matched by id, system or all; no
    // rule is kept, so later connections are unaffected. DEAD with an id that is not open reports
    // an error after marking any other matches.
    if (r.verb == "DEAD" || r.verb == "ALIVE") {
        if (!all_conns && r.conn == 0 && r.system.empty()) {
            error = r.verb == "DEAD" ? "dead needs conn=<id>|all or system=<name>"
                                     : "alive needs conn=<id>|all or system=<name>";
            return -1;
        }
        for (const auto& [id, sys] : impl_->open) {
            bool hit = all_conns || id == r.conn || (!r.system.empty() && sys == r.system);
            if (!hit) continue;
            if (r.verb == "DEAD")
                impl_->dead.insert(id);
            else
                impl_->dead.erase(id);
        }
        if (r.verb == "DEAD" && r.conn != 0 && !impl_->open.count(r.conn)) {
            error = "no open connection with id " + std::to_string(r.conn);
            return -1;
        }
        return 0;
    }
    // A rule without on applies to statement execution, while NOTOTAL then moves to SQLGetData.
    if (r.on.empty()) r.on = "EXEC";
    if (r.verb == "NOTOTAL" && r.on == "EXEC") r.on = "SQLGETDATA";
    // a value read in pieces asks once per piece; one rule covers the whole value
    if (r.verb == "NOTOTAL" && !times_given) r.times = -1;
    // DELAY needs a nonzero ms.
    if (r.verb == "DELAY" && r.delay_ms == 0) {
        error = "delay needs ms=<milliseconds>";
        return -1;
    }
    r.id = impl_->next_rule++;
    impl_->rules.push_back(r);
    return r.id;
}

// Rules are checked in creation order. Each matching rule with uses left first spends its skip
// count, one matching call at a time; after that every matching call uses it once and adds its
// delay, so the delays of all rules applied sum. With skip=1 times=1, the second matching call is
// the one affected. Warnings accumulate.
Outcome Registry::consult(const CallSite& site) {
    Outcome out;
    std::lock_guard lk(impl_->mu);
    for (auto& r : impl_->rules) {
        if (r.times == 0) continue;
        if (!on_matches(r.on, site.function)) continue;
        if (!r.match.empty() && site.text.find(r.match) == std::string_view::npos) continue;
        if (!r.system.empty() && r.system != site.system) continue;
        if (r.conn != 0 && r.conn != site.connection) continue;
        if (r.column != 0 && r.column != site.column) continue;
        if (r.ctype && *r.ctype != site.ctype) continue;
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        // A failure already decided for this call leaves later failing rules unspent.
        bool failing = r.verb == "FAIL" || r.verb == "NODIAG" || r.verb == "TIMEOUT";
        if (failing && out.failure) continue;
        if (r.times > 0) --r.times;
        ++r.fired;
        out.delay_ms += r.delay_ms;
        if (r.verb == "FAIL" || r.verb == "TIMEOUT") {
            Failure f;
            bool timeout = r.verb == "TIMEOUT";
            // Unset fields take the defaults: TIMEOUT gives HYT00 and FAIL gives HY000, and the
            // return code defaults to SQL_ERROR.
            f.diag.state = r.state.value_or(timeout ? "HYT00" : "HY000");
            f.diag.native = r.native.value_or(timeout ? -666 : -901);
            f.diag.message =
                r.message.value_or(timeout ? "[IBM][System i Access ODBC Driver]Timeout expired."
                                           : "[IBM][System i Access ODBC Driver]Scripted failure.");
            f.rc = static_cast<short>(r.rc.value_or(SQL_ERROR));
            out.failure = f;
        } else if (r.verb == "NODIAG") {
            Failure f;
            f.has_diag = false;
            f.rc = static_cast<short>(r.rc.value_or(SQL_ERROR));
            out.failure = f;
        } else if (r.verb == "INFO") {
            out.warnings.push_back(
                Diag{r.state.value_or("01000"), r.native.value_or(0),
                     r.message.value_or("[IBM][System i Access ODBC Driver]Scripted warning.")});
        } else if (r.verb == "NOTOTAL") {
            out.no_total = true;
        }
    }
    return out;
}

// -1 means no rule has this id, for instance after clear_rules.
int Registry::rule_fired(int id) {
    std::lock_guard lk(impl_->mu);
    for (const auto& r : impl_->rules)
        if (r.id == id) return r.fired;
    return -1;
}

// Also clears every dead mark; rule ids keep counting up.
void Registry::clear_rules() {
    std::lock_guard lk(impl_->mu);
    impl_->rules.clear();
    impl_->dead.clear();
}

void Registry::connection_opened(long id, const std::string& system) {
    std::lock_guard lk(impl_->mu);
    impl_->open[id] = system;
    impl_->last_conn = id;
}

// Closing also forgets a dead mark, so a reused id starts alive.
void Registry::connection_closed(long id) {
    std::lock_guard lk(impl_->mu);
    impl_->open.erase(id);
    impl_->dead.erase(id);
}

bool Registry::is_dead(long id) {
    std::lock_guard lk(impl_->mu);
    return impl_->dead.count(id) != 0;
}

long Registry::last_connection() {
    std::lock_guard lk(impl_->mu);
    return impl_->last_conn;
}

// Lines are dropped while logging is disabled. Otherwise the oldest ones go once the count passes
// log_limit, and a lowered limit takes effect at the next line.
void Registry::log(std::string line) {
    std::lock_guard lk(impl_->mu);
    if (!impl_->cfg.log_enabled) return;
    impl_->log.push_back(std::move(line));
    while (impl_->log.size() > impl_->cfg.log_limit) impl_->log.pop_front();
}

// Each line is followed by a newline.
std::string Registry::log_text() {
    std::lock_guard lk(impl_->mu);
    std::string out;
    for (const auto& l : impl_->log) {
        out += l;
        out.push_back('\n');
    }
    return out;
}

void Registry::clear_log() {
    std::lock_guard lk(impl_->mu);
    impl_->log.clear();
}

}  // namespace kdrv
