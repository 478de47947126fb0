// Entry points for statements: parameters, execution, results and their pieces.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "cell_convert.h"
#include "handles.h"
#include "table_catalog.h"

using namespace kdrv;

namespace {

// Logs only whether a pointer was given ("set" or "null"), never what it points at, so reading a
// parameter's value is left to execution time.
std::string ptr_text(const void* p) { return p ? "set" : "null"; }

// Packs the function name and the statement or site text with the connection's system and id into
// the CallSite that c.scripted receives.
CallSite site_of(Stmt* s, const char* fn, std::string_view text) {
    return CallSite{fn, text, s->dbc->system, s->dbc->id};
}

// Counts UTF-16 code units up to the first zero unit, so p must be non-null and terminated; for
// "AB" followed by a zero unit the result is 2.
size_t wide_units(const SQLWCHAR* p) {
    size_t n = 0;
    while (p[n]) ++n;
    return n;
}

// A bound number of C type T as a cell (integers as Int, floating point as Real).
template <class T>
Cell number_cell(const void* v) {
    // Copying into a local T rather than dereferencing v lets a buffer of any alignment be read; v
    // must hold at least sizeof(T) bytes.
    T x;
    std::memcpy(&x, v, sizeof x);
    Cell c;
    if constexpr (std::is_floating_point_v<T>) {
        c.kind = Cell::Real;
        c.d = x;
    } else {
        c.kind = Cell::Int;
        // Every integer C type, the unsigned 64-bit one included, is stored in the signed 64-bit
        // field.
        c.i = static_cast<int64_t>(x);
    }
    return c;
}

// Reads the value of one bound parameter at execution time. False with `error` when the
// binding cannot be read.
bool read_param(const ParamBinding& b, Cell& out, Diag& error) {
    // Without an indicator pointer the value counts as null-terminated (SQL_NTS), which decides
    // the lengths below.
    SQLLEN ind = b.indicator ? *b.indicator : SQL_NTS;
    if (ind == SQL_NULL_DATA) {
        out.kind = Cell::Null;
        return true;
    }
    const void* v = b.value;
    switch (b.ctype) {
        case SQL_C_WCHAR: {
            auto* w = static_cast<const SQLWCHAR*>(v);
            // For a length other than SQL_NTS, the indicator is a byte count that is halved to
            // code units: an indicator of 6 gives 3 units. A null value pointer gives empty text.
            size_t units = !w ? 0 : ind == SQL_NTS ? wide_units(w) : static_cast<size_t>(ind) / 2;
            out.kind = Cell::Text;
            out.s = w ? utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), units)) : "";
            break;
        }
        case SQL_C_CHAR: {
            auto* c = static_cast<const char*>(v);
            // Here the indicator is taken as a byte count as it stands; with SQL_NTS, strlen
            // measures the value.
            size_t n = !c ? 0 : ind == SQL_NTS ? std::strlen(c) : static_cast<size_t>(ind);
            out.kind = Cell::Text;
            out.s.assign(c ? c : "", n);
            break;
        }
        case SQL_C_BINARY: {
            // Binary data has no terminator, so every negative indicator is refused, SQL_NTS
            // included; a binary parameter bound without an indicator pointer therefore fails
            // here.
            if (ind < 0) {
                error = driver_error("HY090", 0, "Invalid string or buffer length.");
                return false;
            }
            out.kind = Cell::Blob;
            // A null value pointer gives an empty blob whatever the indicator says.
            out.s.assign(v ? static_cast<const char*>(v) : "", v ? static_cast<size_t>(ind) : 0);
            break;
        }
        case SQL_C_SBIGINT:
            out = number_cell<int64_t>(v);
            break;
        case SQL_C_UBIGINT:
            out = number_cell<uint64_t>(v);
            break;
        // SQL_C_LONG and SQL_C_SLONG are both read as 32-bit signed integers.
        case SQL_C_LONG:
        case SQL_C_SLONG:
            out = number_cell<int32_t>(v);
            break;
        case SQL_C_ULONG:
            out = number_cell<uint32_t>(v);
            break;
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
            out = number_cell<int16_t>(v);
            break;
        case SQL_C_USHORT:
            out = number_cell<uint16_t>(v);
            break;
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
            out = number_cell<int8_t>(v);
            break;
        case SQL_C_UTINYINT:
        // SQL_C_BIT is read as one unsigned byte, like SQL_C_UTINYINT.
        case SQL_C_BIT:
            out = number_cell<uint8_t>(v);
            break;
        case SQL_C_DOUBLE:
            out = number_cell<double>(v);
            break;
        case SQL_C_FLOAT:
            // A float is widened into the cell's double field.
            out = number_cell<float>(v);
            break;
        default:
            // Any C type not listed above is refused before execution starts.
            error = driver_error("HY003", 0, "Program type out of range.");
            return false;
    }
    // Db2 converts character data sent for a numeric parameter and refuses what is no number.
    double special = 0;
    // Only text values are checked below: a number bound to a numeric parameter, or text bound to
    // a character one, passes unchanged. For the floating SQL types, text that special_double_text
    // recognises is accepted as well.
    const bool floating = b.sqltype == SQL_DOUBLE || b.sqltype == SQL_FLOAT || b.sqltype == SQL_REAL;
    if (out.kind == Cell::Text && is_numeric_sql_type(b.sqltype) && !is_number_text(out.s) &&
        !(floating && special_double_text(out.s, special))) {
        error = server_error("22018", -420, "SQL0420 - Character in CAST argument not valid.");
        return false;
    }
    return true;
}

bool is_data_at_exec(const ParamBinding& b) {
    // A null indicator pointer never means data at execution. SQL_LEN_DATA_AT_EXEC(n) is
    // SQL_LEN_DATA_AT_EXEC_OFFSET minus n, so any such indicator is at or below the offset; for n
    // = 50 it is 50 below it.
    return b.indicator && (*b.indicator == SQL_DATA_AT_EXEC || *b.indicator <= SQL_LEN_DATA_AT_EXEC_OFFSET);
}

// Writes the OUT and INOUT values of the executed CALL into their markers' buffers, as the
// application bound them. An INOUT parameter sent at execution time gets its value too:
// ODBC wants its value pointer, which SQLParamData hands back, to be the output buffer.
void write_call_outputs(Stmt* s, Call& c) {
    // With no OUT values pending, nothing is written and no "outputs" count is logged.
    if (s->call_outputs.empty()) return;
    bool db2_ts = Registry::get().db2_timestamps();
    size_t written = 0;
    for (const CallOutput& o : s->call_outputs) {
        auto it = s->params.find(o.marker);
        // Markers that have no binding, or that are bound as input only, are skipped and not
        // counted in `written`.
        if (it == s->params.end() || it->second.io == SQL_PARAM_INPUT) continue;
        const ParamBinding& b = it->second;
        ++written;
        // A null OUT value sets only the indicator; the buffer is left as it was.
        if (o.value.kind == Cell::Null) {
            if (b.indicator) *b.indicator = SQL_NULL_DATA;
            continue;
        }
        std::string data;
        size_t term = 0;
        // The output form depends on the bound C type. SQL_C_WCHAR gets UTF-16 and a 2-byte
        // terminator, binary gets raw bytes with no terminator, and every other C type, numeric
        // ones included, gets text with a 1-byte terminator.
        if (b.ctype == SQL_C_WCHAR) {
            std::u16string w = utf8_to_utf16(cell_text(o.type, o.value, db2_ts));
            data.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
            term = 2;
        } else if (b.ctype == SQL_C_BINARY) {
            data = cell_bytes(o.type, o.value, db2_ts);
        } else {
            data = cell_text(o.type, o.value, db2_ts);
            term = 1;
        }
        // Room is the buffer less its terminator. For SQL_C_CHAR with buffer_length 10 and the
        // 11-byte text "HELLOWORLD!", room is 9: nine bytes and a zero are written, and the
        // indicator reads 11.
        size_t room = b.value && b.buffer_length > static_cast<SQLLEN>(term)
                          ? static_cast<size_t>(b.buffer_length) - term
                          : 0;
        size_t n = std::min(data.size(), room);
        // Rounding down to an even byte count keeps half a code unit out of the buffer: a 9-byte
        // buffer gives room 7 and copies 6 bytes.
        if (term == 2) n &= ~static_cast<size_t>(1);
        if (n > 0) std::memcpy(b.value, data.data(), n);
        // The terminator is written even when nothing was copied, as long as the buffer can hold
        // it.
        if (b.value && term && static_cast<size_t>(b.buffer_length) >= term)
            std::memset(static_cast<char*>(b.value) + n, 0, term);
        // the whole length, as ODBC reports a value that did not fit
        if (b.indicator) *b.indicator = static_cast<SQLLEN>(data.size());
    }
    // Clearing the list makes sure the values are written only once, because both run_next and
    // SQLMoreResults call this function.
    s->call_outputs.clear();
    c.arg("outputs", written);
}

// Runs the next statement of the executed text. SQL_NO_DATA when none is left.
SQLRETURN run_next(Stmt* s, Call& c, bool first) {
    std::string piece;
    // Each statement starts from an empty result. A row, a deferred fetch error or a SQLGetData
    // position left by the previous statement would otherwise be read as this one's.
    s->result = Result{};
    s->current.clear();
    s->on_row = false;
    s->deferred_error.reset();
    s->gd_column = 0;
    // next_statement moves batch_pos past one statement. An empty text on the first run is an
    // error, while running out of statements later just ends the batch with SQL_NO_DATA.
    if (!next_statement(s->batch, s->batch_pos, piece)) {
        if (first) return c.fail(server_error("42617", -198, "SQL0198 - SQL statement empty."));
        s->executed = false;
        return c.done(SQL_NO_DATA);
    }
    {
        // busy is set under run_mu so that SQLCancel on another thread sees it. cancel is cleared
        // so that a cancel from before this run does not stop it.
        std::lock_guard lk(s->run_mu);
        s->busy = true;
        s->cancel = false;
    }
    Diag err;
    Config cfg = Registry::get().config();
    bool ok = false;
    // A CALL may yield several result sets and OUT values. The first result set becomes current
    // and the others wait in call_results, with call_next pointing at the one SQLMoreResults hands
    // out next.
    if (is_call_statement(piece)) {
        CallOutcome outcome;
        ok =
            s->dbc->db->call_procedure(piece, s->values, s->value_pos, cfg, s->dbc->autocommit, outcome, err);
        s->call_results = std::move(outcome.results);
        s->call_next = 0;
        s->call_outputs = std::move(outcome.outputs);
        if (ok && !s->call_results.empty()) s->result = std::move(s->call_results[s->call_next++]);
    } else {
        ok = s->dbc->db->run(piece, s->values, s->value_pos, cfg, s->dbc->autocommit, s->result, err);
    }
    {
        // busy is cleared under the lock SQLCancel takes. A cancel therefore either lands before
        // this check and is reported, or finds busy false and sets nothing.
        std::lock_guard lk(s->run_mu);
        s->busy = false;
        // A statement a cancel reached ends cancelled, as the server's do, whatever its
        // interrupted run said: SQLite interrupted while it reads the schema reports the
        // table as missing.
        if (s->cancel) {
            s->cancel = false;
            ok = false;
            err = driver_error("HY008", 0, "Operation canceled.");
        }
    }
    // Posting the error with executed set to false makes a later SQLFetch answer 24000 instead of
    // reading a half-run result.
    if (!ok) {
        s->executed = false;
        s->post(err);
        return c.done(SQL_ERROR);
    }
    s->executed = true;
    c.arg("columns", s->result.columns.size())
        .arg("rows", s->result.rows.size())
        .arg("row_count", s->result.row_count);
    // a CALL whose body gives no result has its OUT values at once
    if (s->call_next >= s->call_results.size()) write_call_outputs(s, c);
    // searched_no_rows, read before any other check, turns success into SQL_NO_DATA only for the
    // last statement of the text.
    if (s->result.searched_no_rows) {
        // ODBC: a searched UPDATE or DELETE that touched no row answers SQL_NO_DATA, as long
        // as no further result follows it.
        size_t probe = s->batch_pos;
        std::string rest;
        if (!next_statement(s->batch, probe, rest)) return c.done(SQL_NO_DATA);
    }
    return c.done(SQL_SUCCESS);
}

// Starts the execution of s->batch: reads the parameters, or asks for data at execution.
SQLRETURN start_execution(Stmt* s, Call& c) {
    // A connection the registry marks dead fails every execution with 08S01 before any parameter
    // is read.
    if (Registry::get().is_dead(s->dbc->id))
        return c.fail(driver_error("08S01", -10054,
                                   "Communication link failure. comm rc=10054 - CWBCO1047 - The IBM i server "
                                   "application disconnected the connection."));
    Config cfg = Registry::get().config();
    // The limit counts UTF-16 code units of the whole text, not UTF-8 bytes: "é" is 2 bytes but 1
    // unit. A limit of 0 turns the check off.
    if (cfg.max_statement_units > 0 && utf8_to_utf16(s->batch).size() > cfg.max_statement_units)
        return c.fail(statement_too_long(cfg.too_long_form));
    // Values, positions and data-at-execution state from an earlier execution are dropped, and the
    // batch is read again from its start.
    s->values.clear();
    s->value_pos = 0;
    s->batch_pos = 0;
    s->dae_pending.clear();
    s->dae_data.clear();
    // The highest bound number sets how many values are read, and every number from 1 up to it
    // must be bound. With parameters 1 and 3 bound, the loop fails with 07002 at 2.
    int last = s->params.empty() ? 0 : s->params.rbegin()->first;
    for (int k = 1; k <= last; ++k) {
        auto it = s->params.find(k);
        if (it == s->params.end())
            return c.fail(server_error("07002", -313, "SQL0313 - Number of host variables not valid."));
        Cell v;
        if (is_data_at_exec(it->second)) {
            // A data-at-execution parameter still gets an empty Cell in values, so that
            // SQLParamData can fill it later at index k-1.
            s->dae_pending.push_back(k);
        } else {
            Diag err;
            if (!read_param(it->second, v, err)) {
                s->post(err);
                return c.done(SQL_ERROR);
            }
        }
        s->values.push_back(std::move(v));
    }
    // Db2 refuses values that do not match the markers, more as well as fewer, once the
    // statement has been prepared: an error of the statement itself comes first.
    if (s->values.size() != count_parameter_markers(s->batch)) {
        std::string first;
        size_t at = 0;
        Diag err;
        if (next_statement(s->batch, at, first) && s->dbc->db->statement_error(first, err))
            return c.fail(err);
        return c.fail(wrong_parameter_count());
    }
    // The run waits until SQLParamData has collected every pending value; SQL_NEED_DATA tells the
    // application to start that exchange.
    if (!s->dae_pending.empty()) {
        s->dae_active = true;
        s->dae_current = 0;
        return c.done(SQL_NEED_DATA);
    }
    return run_next(s, c, true);
}

// SQLExecDirectW and SQLExecute both run through here: the earlier cursor is closed and the text
// becomes the batch that start_execution and run_next work through.
SQLRETURN exec_text(Stmt* s, Call& c, const char* fn, const std::string& sql) {
    s->close_cursor();
    s->batch = sql;
    // The query timeout, in seconds, becomes milliseconds for c.scripted: 30 gives 30000. When
    // c.scripted yields a return code, that code is returned and nothing is executed.
    long limit = static_cast<long>(s->query_timeout) * 1000;
    if (auto r = c.scripted(site_of(s, fn, sql), s, limit, "Query timeout expired.")) return *r;
    return start_execution(s, c);
}

// Reads the next row into s->current. SQLCancel can stop the read: it counts as running.
bool next_row(Stmt* s, Diag& error) {
    {
        std::lock_guard lk(s->run_mu);
        s->busy = true;
        s->cancel = false;
    }
    bool ok = s->result.next_row(s->current, error);
    {
        // cancel is cleared after the read as well, so that a cancel that arrived during it cannot
        // carry over to the next run or read.
        std::lock_guard lk(s->run_mu);
        s->busy = false;
        s->cancel = false;
    }
    return ok;
}

// Writes s->current into element `index` of every bound column's arrays. False when a
// value could not be converted (its record posted); `truncated` is set when text or bytes
// were cut to fit their buffer.
bool write_bound_row(Stmt* s, size_t index, bool& truncated) {
    bool ok = true;
    // The registry is asked about timestamps only when at least one column is bound.
    const bool db2_ts = s->bound.empty() ? false : Registry::get().db2_timestamps();
    for (const auto& [col, b] : s->bound) {
        // col is 1-based. SQLFetch refuses bound columns past the result's width before calling
        // this function, so col - 1 stays in range.
        const Cell& cell = s->current[static_cast<size_t>(col - 1)];
        // The indicator array is indexed by row, like the value array.
        SQLLEN* ind = b.indicator ? b.indicator + index : nullptr;
        if (cell.kind == Cell::Null) {
            // A null value in a column bound without an indicator fails that column only; the
            // other columns of the row are still written.
            if (!ind) {
                s->post(driver_error("22002", 0, "Indicator variable required but not supplied."));
                ok = false;
                continue;
            }
            *ind = SQL_NULL_DATA;
            continue;
        }
        CData data;
        Diag err;
        if (!to_c_type(s->result.columns[static_cast<size_t>(col - 1)].type, cell, b.ctype, db2_ts, data,
                       err)) {
            s->post(std::move(err));
            ok = false;
            continue;
        }
        // column-wise: a fixed-size type's elements are its size apart, others the buffer length
        const size_t width = data.fixed ? data.bytes.size() : static_cast<size_t>(b.buffer_length);
        char* dst = b.value ? static_cast<char*>(b.value) + index * width : nullptr;
        if (data.fixed) {
            if (dst) std::memcpy(dst, data.bytes.data(), data.bytes.size());
        } else {
            const size_t term = terminator_size(b.ctype);
            // Width 5 with SQL_C_CHAR and "HELLO" gives room 4: "HELL" and a zero are written, the
            // indicator reads 5, and truncated is set.
            const size_t room = width >= term ? width - term : 0;
            size_t n = std::min(data.bytes.size(), room);
            if (b.ctype == SQL_C_WCHAR) n &= ~static_cast<size_t>(1);
            if (dst && n > 0) std::memcpy(dst, data.bytes.data(), n);
            if (dst && term && width >= term) std::memset(dst + n, 0, term);
            truncated = truncated || n < data.bytes.size();
        }
        // The indicator always reports the full converted length, even when the copy was cut.
        if (ind) *ind = static_cast<SQLLEN>(data.bytes.size());
    }
    return ok;
}

}  // namespace

extern "C" {

// The binding replaces any earlier one of the same number. Its value and indicator pointers are
// kept and read only at execution, so they must stay valid until then.
SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT num, SQLSMALLINT io, SQLSMALLINT ctype,
                                   SQLSMALLINT sqltype, SQLULEN column_size, SQLSMALLINT digits,
                                   SQLPOINTER value, SQLLEN buflen, SQLLEN* ind) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLBindParameter", s);
    c.arg("param", num).arg("io", io).arg("ctype", ctype).arg("sqltype", sqltype).arg("size", column_size);
    c.arg("digits", digits).arg("buflen", buflen).arg("value", ptr_text(value));
    // The indicator's value at bind time is logged; execution reads it again.
    c.arg("ind", ind ? std::to_string(*ind) : std::string("null"));
    if (auto r = c.scripted(site_of(s, "SQLBindParameter", s->batch))) return *r;
    if (num < 1) return c.fail(driver_error("07009", 0, "Invalid descriptor index."));
    s->params[num] = ParamBinding{io, ctype, sqltype, column_size, digits, value, buflen, ind};
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    // wide_arg turns the UTF-16 text and its length into the UTF-8 string that is logged and
    // executed.
    std::string sql = wide_arg(text, len);
    Call c("SQLExecDirectW", s);
    c.arg("len", len).text("sql", sql);
    return exec_text(s, c, "SQLExecDirectW", sql);
}

SQLRETURN SQL_API SQLPrepareW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLPrepareW", s);
    // Preparing only stores the text and drops the cached description. The text is checked later,
    // when SQLNumResultCols describes it or when it is executed.
    s->prepared = wide_arg(text, len);
    s->described.reset();
    c.arg("len", len).text("sql", s->prepared);
    if (auto r = c.scripted(site_of(s, "SQLPrepareW", s->prepared))) return *r;
    s->close_cursor();
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT h) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLExecute", s);
    // SQLExecute needs text from SQLPrepareW. Each execution reads the bound parameters again, so
    // new values in the bound buffers are picked up.
    if (s->prepared.empty()) return c.fail(driver_error("HY010", 0, "Function sequence error."));
    return exec_text(s, c, "SQLExecute", s->prepared);
}

SQLRETURN SQL_API SQLParamData(SQLHSTMT h, SQLPOINTER* token) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLParamData", s);
    if (auto r = c.scripted(site_of(s, "SQLParamData", s->batch))) return *r;
    if (!s->dae_active) return c.fail(driver_error("HY010", 0, "Function sequence error."));
    // Each call hands the next pending parameter's value pointer to the application as the token.
    // With parameters 2 and 4 sent at execution, the first call gives 2's pointer, the second
    // gives 4's, and the third runs the statement.
    if (static_cast<size_t>(s->dae_current) < s->dae_pending.size()) {
        int k = s->dae_pending[static_cast<size_t>(s->dae_current++)];
        if (token) *token = s->params[k].value;
        // The slot starts as an empty string rather than empty, so a parameter that gets no
        // SQLPutData is sent as empty text. Only SQLPutData with SQL_NULL_DATA makes it NULL.
        s->dae_data[k] = std::string();
        c.arg("param", k);
        return c.done(SQL_NEED_DATA);
    }
    // Every value has arrived: take them as the parameters were bound, then run.
    for (int k : s->dae_pending) {
        const ParamBinding& b = s->params[k];
        Cell& v = s->values[static_cast<size_t>(k - 1)];
        const auto& data = s->dae_data[k];
        // Every C type other than SQL_C_WCHAR and SQL_C_BINARY, numeric ones included, becomes
        // Text as sent.
        if (!data) {
            v.kind = Cell::Null;
        } else if (b.ctype == SQL_C_WCHAR) {
            v.kind = Cell::Text;
            // The byte count is halved, so an odd trailing byte is dropped: 7 bytes give 3 code
            // units.
            v.s = utf16_to_utf8(
                std::u16string_view(reinterpret_cast<const char16_t*>(data->data()), data->size() / 2));
        } else if (b.ctype == SQL_C_BINARY) {
            v.kind = Cell::Blob;
            v.s = *data;
        } else {
            v.kind = Cell::Text;
            v.s = *data;
        }
    }
    // dae_active is cleared before the run, so any SQLPutData after this point fails with HY010.
    s->dae_active = false;
    return run_next(s, c, true);
}

SQLRETURN SQL_API SQLPutData(SQLHSTMT h, SQLPOINTER data, SQLLEN len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLPutData", s);
    c.arg("len", len);
    if (auto r = c.scripted(site_of(s, "SQLPutData", s->batch))) return *r;
    // SQLPutData is valid only once SQLParamData has handed out a parameter. It appends to the one
    // handed out most recently, at dae_current - 1.
    if (!s->dae_active || s->dae_current == 0)
        return c.fail(driver_error("HY010", 0, "Function sequence error."));
    int k = s->dae_pending[static_cast<size_t>(s->dae_current - 1)];
    auto& slot = s->dae_data[k];
    if (len == SQL_NULL_DATA) {
        // SQL_NULL_DATA empties the slot, which makes the value NULL. Data sent after it starts
        // again from an empty string.
        slot.reset();
        return c.done(SQL_SUCCESS);
    }
    const ParamBinding& b = s->params[k];
    size_t n = 0;
    // With SQL_NTS, wide data counts code units up to the zero unit and doubles them into bytes,
    // while other data is measured by strlen. Every other negative length is refused.
    if (len == SQL_NTS) {
        n = b.ctype == SQL_C_WCHAR ? wide_units(static_cast<const SQLWCHAR*>(data)) * 2
                                   : std::strlen(static_cast<const char*>(data));
    } else if (len >= 0) {
        n = static_cast<size_t>(len);
    } else {
        return c.fail(driver_error("HY090", 0, "Invalid string or buffer length."));
    }
    if (!slot) slot = std::string();
    slot->append(static_cast<const char*>(data), n);
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* count) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLNumResultCols", s);
    if (auto r = c.scripted(site_of(s, "SQLNumResultCols", s->batch))) return *r;
    // Before execution, a prepared text is described once and the columns are cached in
    // `described` until the next SQLPrepareW. With no prepared text or no database, the count is
    // 0.
    if (!s->executed) {
        // A prepared statement is described before it runs, as Db2 describes it at prepare.
        SQLSMALLINT n = 0;
        if (!s->prepared.empty() && s->dbc->db) {
            if (!s->described) {
                std::vector<Column> columns;
                Diag err;
                if (!s->dbc->db->describe(s->prepared, Registry::get().config(), columns, err))
                    return c.fail(err);
                s->described = std::move(columns);
            }
            n = static_cast<SQLSMALLINT>(s->described->size());
        }
        if (count) *count = n;
        c.arg("count", n);
        return c.done(SQL_SUCCESS);
    }
    // After execution only a result set has columns, so a statement without a result set reports
    // 0.
    SQLSMALLINT n = s->result.has_result_set ? static_cast<SQLSMALLINT>(s->result.columns.size()) : 0;
    if (count) *count = n;
    c.arg("count", n);
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT buflen,
                                  SQLSMALLINT* namelen, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                  SQLSMALLINT* nullable) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLDescribeColW", s);
    c.arg("column", col).arg("buflen", buflen);
    if (auto r = c.scripted(site_of(s, "SQLDescribeColW", s->batch))) return *r;
    const std::vector<Column>* columns = nullptr;
    // An executed statement uses its result's columns; an unexecuted one uses the prepared
    // description. An executed statement without a result set gets 07005.
    if (s->executed && s->result.has_result_set) columns = &s->result.columns;
    if (!s->executed && s->described) columns = &*s->described;
    if (columns == nullptr || columns->empty())
        return c.fail(driver_error("07005", 0, "Prepared statement does not return a cursor."));
    if (col < 1 || col > columns->size())
        return c.fail(driver_error("07009", 0, "Invalid descriptor index."));
    const Column& k = (*columns)[col - 1];
    // Truncation of the name is reported only when a name buffer was given; a call that asks only
    // for the length still succeeds plainly.
    bool cut = put_wide_chars(k.name, name, buflen, namelen);
    if (type) *type = k.type.sql_type;
    if (size) *size = k.type.size;
    if (digits) *digits = k.type.digits;
    if (nullable) *nullable = k.nullable;
    c.text("name", k.name)
        .arg("type", k.type.sql_type)
        .arg("size", k.type.size)
        .arg("digits", k.type.digits)
        .arg("nullable", k.nullable);
    if (cut && name) {
        s->post(driver_error("01004", 0, "String data, right truncated."));
        return c.done(SQL_SUCCESS_WITH_INFO);
    }
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLFetch", s);
    if (auto r = c.scripted(site_of(s, "SQLFetch", s->batch), s)) return *r;
    if (!s->executed || !s->result.has_result_set)
        return c.fail(driver_error("24000", 0, "Invalid cursor state."));
    s->gd_column = 0;
    s->gd_started = false;
    s->on_row = false;
    // The rowset holds row_array_size rows, with at least 1; SQLSetStmtAttrW already refuses 0.
    const size_t rowset = std::max<SQLULEN>(s->row_array_size, 1);
    if (s->rows_fetched) *s->rows_fetched = 0;
    // A failure that the previous fetch set aside is reported now, before any further row is read.
    if (s->deferred_error) {
        Diag err = std::move(*s->deferred_error);
        s->deferred_error.reset();
        return c.fail(std::move(err));
    }
    // A bound column past the result's width fails the whole fetch before any row is read.
    for (const auto& [col, b] : s->bound)
        if (static_cast<size_t>(col) > s->result.columns.size())
            return c.fail(driver_error("07009", 0, "Invalid descriptor index."));
    size_t fetched = 0, failed = 0;
    bool truncated = false;
    s->rowset_rows.clear();
    for (; fetched < rowset; ++fetched) {
        Diag err;
        if (!next_row(s, err)) {
            // A failed read with no SQL state is the end of the rows, not an error.
            if (err.state.empty()) break;
            // the rows before it are the application's; the failure is the next fetch's
            if (fetched == 0) return c.fail(std::move(err));
            s->deferred_error = std::move(err);
            break;
        }
        // Copies of the rows are kept only for rowsets of more than one row; a single row stays in
        // s->current.
        if (rowset > 1) s->rowset_rows.push_back(s->current);  // for SQLSetPos
        SQLUSMALLINT status = SQL_ROW_SUCCESS;
        bool cut = false;
        if (!write_bound_row(s, fetched, cut)) {
            status = SQL_ROW_ERROR;
            ++failed;
        } else if (cut) {
            status = SQL_ROW_SUCCESS_WITH_INFO;
        }
        truncated = truncated || cut;
        if (s->row_status) s->row_status[fetched] = status;
    }
    // Slots after the last fetched row are marked SQL_ROW_NOROW. A rowset of 10 with 3 rows left
    // sets slots 0 to 2 from the rows and 3 to 9 to NOROW, and rows_fetched reads 3.
    if (s->row_status)
        for (size_t k = fetched; k < rowset; ++k) s->row_status[k] = SQL_ROW_NOROW;
    if (s->rows_fetched) *s->rows_fetched = fetched;
    c.arg("rows", fetched);
    // With no rows read, on_row stays false, so SQLGetData answers 24000.
    if (fetched == 0) return c.done(SQL_NO_DATA);
    // SQLGetData reads the row only when it is the whole rowset
    s->on_row = rowset == 1;
    // one row that failed is the fetch's failure; in a larger rowset it is that row's
    if (rowset == 1 && failed == 1) return c.done(SQL_ERROR);
    if (truncated) s->post(driver_error("01004", 0, "String data, right truncated."));
    // Row errors in a larger rowset, or any truncation, make the fetch SQL_SUCCESS_WITH_INFO; the
    // row statuses tell which rows were affected.
    return c.done(failed > 0 || truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
}

// SQLSetPos(SQL_POSITION) on a rowset of a block fetch: the positioned row is the one
// SQLGetData reads, so that an application can read one value of a rowset again (a value
// cut to its bound buffer, read whole). The next SQLFetch goes on after the rowset.
SQLRETURN SQL_API SQLSetPos(SQLHSTMT h, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLSetPos", s);
    c.arg("row", row).arg("operation", operation).arg("lock", lock);
    if (auto r = c.scripted(site_of(s, "SQLSetPos", s->batch), s)) return *r;
    if (operation != SQL_POSITION)
        return c.fail(driver_error("HYC00", 0, "Optional feature not implemented."));
    if (!s->executed || !s->result.has_result_set)
        return c.fail(driver_error("24000", 0, "Invalid cursor state."));
    // A rowset of one row is the current row itself; a larger one was kept by SQLFetch.
    const size_t rows = s->rowset_rows.empty() ? (s->on_row ? 1 : 0) : s->rowset_rows.size();
    if (row < 1 || row > rows) return c.fail(driver_error("HY107", 0, "Row value out of range."));
    // The chosen row is copied into s->current. The rowset is kept, so another row of it can be
    // positioned on later.
    if (!s->rowset_rows.empty()) s->current = s->rowset_rows[row - 1];
    s->on_row = true;
    // Resetting the SQLGetData state makes the next SQLGetData read the new row from its first
    // byte.
    s->gd_column = 0;
    s->gd_started = false;
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, SQLPOINTER value, SQLLEN buflen,
                             SQLLEN* ind) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLBindCol", s);
    c.arg("column", col).arg("ctype", ctype).arg("buflen", buflen).arg("value", ptr_text(value));
    if (auto r = c.scripted(site_of(s, "SQLBindCol", s->batch))) return *r;
    if (col < 1) return c.fail(driver_error("07009", 0, "Invalid descriptor index."));
    // Any other combination, a null value pointer with an indicator included, binds the column.
    if (value == nullptr && ind == nullptr) {
        s->bound.erase(col);  // ODBC's way of unbinding one column
        return c.done(SQL_SUCCESS);
    }
    // A text cell is converted only to probe the C type. Only HY003, an unknown type, is refused
    // at bind time; other conversion failures show up when rows are fetched.
    Cell probe;
    probe.kind = Cell::Text;
    CData ignored;
    Diag err;
    if (!to_c_type(ColumnType{}, probe, ctype, false, ignored, err) && err.state == "HY003")
        return c.fail(err);
    // A buffer length of 0 is accepted; only a negative one is refused.
    if (buflen < 0) return c.fail(driver_error("HY090", 0, "Invalid string or buffer length."));
    s->bound[col] = ColumnBinding{ctype, value, buflen, ind};
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, SQLPOINTER value, SQLLEN buflen,
                             SQLLEN* ind) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLGetData", s);
    c.arg("column", col).arg("ctype", ctype).arg("buflen", buflen);
    CallSite site = site_of(s, "SQLGetData", s->batch);
    site.column = col;
    site.ctype = ctype;
    if (auto r = c.scripted(site, s)) return *r;
    // In a rowset of several rows, only the row SQLSetPos placed the cursor on.
    if (s->row_array_size > 1 && !s->on_row)
        return c.fail(driver_error("HYC00", 0, "Optional feature not implemented."));
    if (!s->executed || !s->result.has_result_set || !s->on_row)
        return c.fail(driver_error("24000", 0, "Invalid cursor state."));
    if (col < 1 || col > s->result.columns.size())
        return c.fail(driver_error("07009", 0, "Invalid descriptor index."));
    const Column& k = s->result.columns[col - 1];
    const Cell& cell = s->current[col - 1];

    // A new column (or a new C type) starts a new read from the first byte.
    if (s->gd_column != col || s->gd_ctype != ctype) {
        s->gd_column = col;
        s->gd_ctype = ctype;
        s->gd_started = false;
        s->gd_offset = 0;
        s->gd_null = cell.kind == Cell::Null;
        s->gd_data.clear();
        s->gd_fixed = false;
        if (!s->gd_null) {
            CData data;
            Diag err;
            if (!to_c_type(k.type, cell, ctype, Registry::get().db2_timestamps(), data, err)) {
                s->gd_column = 0;
                return c.fail(std::move(err));
            }
            s->gd_data = std::move(data.bytes);
            s->gd_fixed = data.fixed;
        }
    } else if (s->gd_started && (s->gd_null || s->gd_fixed || s->gd_offset >= s->gd_data.size())) {
        return c.done(SQL_NO_DATA);
    }

    if (s->gd_null) {
        s->gd_started = true;
        // gd_started is set before the check, so a repeated call on the same NULL column answers
        // SQL_NO_DATA even if the indicator was missing.
        if (!ind) return c.fail(driver_error("22002", 0, "Indicator variable required but not supplied."));
        *ind = SQL_NULL_DATA;
        c.arg("ind", SQL_NULL_DATA);
        return c.done(SQL_SUCCESS);
    }
    if (s->gd_fixed) {
        s->gd_started = true;
        // Fixed-size values are copied whole, whatever buflen says.
        if (value) std::memcpy(value, s->gd_data.data(), s->gd_data.size());
        if (ind) *ind = static_cast<SQLLEN>(s->gd_data.size());
        c.arg("ind", s->gd_data.size());
        return c.done(SQL_SUCCESS);
    }
    const size_t term = terminator_size(ctype);
    size_t remaining = s->gd_data.size() - s->gd_offset;
    // Without a buffer, or with one shorter than the terminator, no bytes are copied. The call
    // then reports only the remaining length and 01004, so an application can ask for the size
    // first.
    size_t cap =
        (value && buflen > 0 && static_cast<size_t>(buflen) >= term) ? static_cast<size_t>(buflen) - term : 0;
    size_t n = std::min(remaining, cap);
    if (ctype == SQL_C_WCHAR) n &= ~static_cast<size_t>(1);
    if (n > 0) std::memcpy(value, s->gd_data.data() + s->gd_offset, n);
    if (value && term && static_cast<size_t>(buflen) >= term)
        std::memset(static_cast<char*>(value) + n, 0, term);
    SQLLEN reported = static_cast<SQLLEN>(remaining);
    // When c.no_total() is set and this piece does not finish the value, SQL_NO_TOTAL is reported
    // in place of the remaining length.
    if (c.no_total() && n < remaining) reported = SQL_NO_TOTAL;
    if (ind) *ind = reported;
    c.arg("ind", reported).arg("piece", n);
    s->gd_offset += n;
    s->gd_started = true;
    if (n < remaining) {
        s->post(driver_error("01004", 0, "String data, right truncated."));
        return c.done(SQL_SUCCESS_WITH_INFO);
    }
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* count) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLRowCount", s);
    if (auto r = c.scripted(site_of(s, "SQLRowCount", s->batch))) return *r;
    // row_count is read from whatever result is current, without checking that a statement ran.
    if (count) *count = s->result.row_count;
    c.arg("count", s->result.row_count);
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLMoreResults", s);
    if (auto r = c.scripted(site_of(s, "SQLMoreResults", s->batch), s)) return *r;
    // The remaining result sets of a CALL come first, in order, each replacing the current result
    // and its row.
    if (s->call_next < s->call_results.size()) {
        s->result = std::move(s->call_results[s->call_next++]);
        s->current.clear();
        s->on_row = false;
        s->gd_column = 0;
        s->executed = true;
        c.arg("columns", s->result.columns.size()).arg("rows", s->result.rows.size());
        return c.done(SQL_SUCCESS);
    }
    // Once those are used up, OUT values not yet written are written, and the next statement of
    // the text runs. With first set to false, the end of the text gives SQL_NO_DATA, not an error.
    write_call_outputs(s, c);
    if (s->batch.empty()) return c.done(SQL_NO_DATA);
    return run_next(s, c, false);
}

SQLRETURN SQL_API SQLCancel(SQLHSTMT h) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    // Diagnostics are not cleared here, so those of the running call remain readable.
    Call c("SQLCancel", s);
    if (auto r = c.scripted(site_of(s, "SQLCancel", {}))) return *r;
    // Only a statement that is running (or in a scripted delay) is stopped; otherwise the
    // call has no effect beyond ending a data-at-execution exchange, as ODBC 3 specifies.
    bool running = false;
    {
        std::lock_guard lk(s->run_mu);
        running = s->busy;
        // cancel is set only while busy, under run_mu. The interrupt is sent after the lock is
        // released.
        if (running) s->cancel = true;
    }
    if (running && s->dbc->db) s->dbc->db->interrupt();
    if (!running && s->dae_active) s->close_cursor();
    c.arg("running", running ? 1 : 0);
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLFreeStmt", s);
    c.arg("option", option);
    // Any other option, such as SQL_DROP, succeeds without changing anything here.
    if (option == SQL_CLOSE)
        s->close_cursor();
    else if (option == SQL_RESET_PARAMS)
        s->params.clear();
    else if (option == SQL_UNBIND)
        s->bound.clear();
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT h) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLCloseCursor", s);
    s->close_cursor();
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLSetStmtAttrW", s);
    c.arg("attr", attr).arg("value", reinterpret_cast<intptr_t>(value)).arg("len", len);
    if (auto r = c.scripted(site_of(s, "SQLSetStmtAttrW", s->batch))) return *r;
    switch (attr) {
        case SQL_ATTR_QUERY_TIMEOUT:
            // Integer attributes arrive in the pointer argument itself: a 30-second timeout is
            // passed as (SQLPOINTER)30.
            s->query_timeout = reinterpret_cast<SQLULEN>(value);
            break;
        // 0 is refused, so SQLFetch always reads at least one row per rowset.
        case SQL_ATTR_ROW_ARRAY_SIZE:
            if (reinterpret_cast<SQLULEN>(value) == 0)
                return c.fail(driver_error("HY024", 0, "Invalid attribute value."));
            s->row_array_size = reinterpret_cast<SQLULEN>(value);
            break;
        case SQL_ATTR_ROW_BIND_TYPE:
        case SQL_ATTR_ROW_BIND_OFFSET_PTR:
            // only column-wise binding, without offsets
            if (value != nullptr)
                return c.fail(driver_error("HYC00", 0, "Optional feature not implemented."));
            break;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            s->rows_fetched = static_cast<SQLULEN*>(value);
            break;
        case SQL_ATTR_ROW_STATUS_PTR:
            s->row_status = static_cast<SQLUSMALLINT*>(value);
            break;
        // Attributes not listed are accepted and ignored.
        default:
            break;
    }
    return c.done(SQL_SUCCESS);
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER buflen,
                                  SQLINTEGER* len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLGetStmtAttrW", s);
    c.arg("attr", attr).arg("buflen", buflen);
    SQLULEN v = 0;
    switch (attr) {
        case SQL_ATTR_QUERY_TIMEOUT:
            v = s->query_timeout;
            break;
        case SQL_ATTR_ROW_ARRAY_SIZE:
            v = s->row_array_size;
            break;
        case SQL_ATTR_ROW_BIND_TYPE:
            v = SQL_BIND_BY_COLUMN;
            break;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            v = reinterpret_cast<SQLULEN>(s->rows_fetched);
            break;
        case SQL_ATTR_ROW_STATUS_PTR:
            v = reinterpret_cast<SQLULEN>(s->row_status);
            break;
        case SQL_ATTR_CURSOR_TYPE:
            v = SQL_CURSOR_FORWARD_ONLY;
            break;
        case SQL_ATTR_CONCURRENCY:
            v = SQL_CONCUR_READ_ONLY;
            break;
        default:
            // The driver manager reads the descriptor handles (10010..10013) at each statement
            // allocation and carries on without them.
            return c.fail(driver_error("HY092", 0, "Invalid attribute/option identifier."));
    }
    // Every answer is written as a full SQLULEN, and len reports that size.
    if (value) std::memcpy(value, &v, sizeof v);
    if (len) *len = sizeof v;
    return c.done(SQL_SUCCESS);
}

// Procedure catalog: the nineteen columns ODBC defines, one row per parameter of each
// procedure whose schema and name match the patterns (a null pointer matches any).
SQLRETURN SQL_API SQLProcedureColumnsW(SQLHSTMT h, SQLWCHAR* catalog, SQLSMALLINT catalog_len,
                                       SQLWCHAR* schema, SQLSMALLINT schema_len, SQLWCHAR* proc,
                                       SQLSMALLINT proc_len, SQLWCHAR* column, SQLSMALLINT column_len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLProcedureColumnsW", s);
    // Only the schema and procedure arguments reach procedure_columns; the catalog and column
    // arguments are logged.
    std::string sch = wide_arg(schema, schema_len), pr = wide_arg(proc, proc_len);
    c.text("catalog", wide_arg(catalog, catalog_len)).arg("catalog_len", catalog_len);
    c.text("schema", sch).arg("schema_len", schema_len).text("proc", pr).arg("proc_len", proc_len);
    c.text("column", wide_arg(column, column_len)).arg("column_len", column_len);
    s->close_cursor();
    if (auto r = c.scripted(site_of(s, "SQLProcedureColumnsW", sch + "." + pr), s)) return *r;
    if (!s->dbc->db) return c.fail(driver_error("08003", 0, "Connection does not exist."));
    Diag err;
    std::optional<std::string> schema_pattern, proc_pattern;
    // A null pointer leaves the pattern empty, meaning any; a non-null empty string stays an empty
    // pattern.
    if (schema) schema_pattern = sch;
    if (proc) proc_pattern = pr;
    if (!s->dbc->db->procedure_columns(schema_pattern, proc_pattern, s->result, err)) return c.fail(err);
    s->executed = true;
    c.arg("rows", s->result.rows.size());
    return c.done(SQL_SUCCESS);
}

}  // extern "C"

// The table catalog functions (table_catalog.h): a null argument is "any", as ODBC has it.
namespace {
std::optional<std::string> catalog_arg(SQLWCHAR* text, SQLSMALLINT len) {
    // A null pointer becomes std::nullopt, meaning any, which keeps it apart from an empty string.
    if (text == nullptr) return std::nullopt;
    return wide_arg(text, len);
}

CatalogScope scope_of(Stmt* s) {
    // The catalog is read from a directory named after the system under data_dir: "/d" and "S1"
    // give "/d/S1". The user and the name folding setting are passed along with it.
    const Config cfg = Registry::get().config();
    return CatalogScope{Registry::get().data_dir() + "/" + s->dbc->system, s->dbc->system, s->dbc->user,
                        cfg.fold_names};
}

template <class Fill>
SQLRETURN catalog_call(Stmt* s, const char* name, Call& c, const std::string& site, Fill fill) {
    s->close_cursor();
    if (auto r = c.scripted(site_of(s, name, site), s)) return *r;
    if (!s->dbc->db) return c.fail(driver_error("08003", 0, "Connection does not exist."));
    fill(scope_of(s), s->result);
    s->executed = true;
    c.arg("rows", s->result.rows.size());
    return c.done(SQL_SUCCESS);
}
}  // namespace

extern "C" {

SQLRETURN SQL_API SQLTablesW(SQLHSTMT h, SQLWCHAR* catalog, SQLSMALLINT catalog_len, SQLWCHAR* schema,
                             SQLSMALLINT schema_len, SQLWCHAR* table, SQLSMALLINT table_len, SQLWCHAR* types,
                             SQLSMALLINT types_len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLTablesW", s);
    auto cat = catalog_arg(catalog, catalog_len), sch = catalog_arg(schema, schema_len);
    auto tab = catalog_arg(table, table_len), typ = catalog_arg(types, types_len);
    c.text("catalog", cat.value_or("<null>")).text("schema", sch.value_or("<null>"));
    c.text("table", tab.value_or("<null>")).text("types", typ.value_or("<null>"));
    // The site text is "schema.table", with absent parts left empty: only a table "T" gives ".T".
    return catalog_call(s, "SQLTablesW", c, sch.value_or("") + "." + tab.value_or(""),
                        [&](const CatalogScope& scope, Result& result) {
                            catalog_tables(scope, cat, sch, tab, typ, result);
                        });
}

SQLRETURN SQL_API SQLColumnsW(SQLHSTMT h, SQLWCHAR* catalog, SQLSMALLINT catalog_len, SQLWCHAR* schema,
                              SQLSMALLINT schema_len, SQLWCHAR* table, SQLSMALLINT table_len,
                              SQLWCHAR* column, SQLSMALLINT column_len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLColumnsW", s);
    auto cat = catalog_arg(catalog, catalog_len), sch = catalog_arg(schema, schema_len);
    auto tab = catalog_arg(table, table_len), col = catalog_arg(column, column_len);
    c.text("catalog", cat.value_or("<null>")).text("schema", sch.value_or("<null>"));
    c.text("table", tab.value_or("<null>")).text("column", col.value_or("<null>"));
    return catalog_call(s, "SQLColumnsW", c, sch.value_or("") + "." + tab.value_or(""),
                        [&](const CatalogScope& scope, Result& result) {
                            catalog_columns(scope, cat, sch, tab, col, result);
                        });
}

SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT h, SQLWCHAR* catalog, SQLSMALLINT catalog_len, SQLWCHAR* schema,
                                  SQLSMALLINT schema_len, SQLWCHAR* table, SQLSMALLINT table_len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLPrimaryKeysW", s);
    auto cat = catalog_arg(catalog, catalog_len), sch = catalog_arg(schema, schema_len);
    auto tab = catalog_arg(table, table_len);
    c.text("catalog", cat.value_or("<null>")).text("schema", sch.value_or("<null>"));
    c.text("table", tab.value_or("<null>"));
    return catalog_call(s, "SQLPrimaryKeysW", c, sch.value_or("") + "." + tab.value_or(""),
                        [&](const CatalogScope& scope, Result& result) {
                            catalog_primary_keys(scope, cat, sch, tab, result);
                        });
}

SQLRETURN SQL_API SQLForeignKeysW(SQLHSTMT h, SQLWCHAR* pk_catalog, SQLSMALLINT pk_catalog_len,
                                  SQLWCHAR* pk_schema, SQLSMALLINT pk_schema_len, SQLWCHAR* pk_table,
                                  SQLSMALLINT pk_table_len, SQLWCHAR* fk_catalog, SQLSMALLINT fk_catalog_len,
                                  SQLWCHAR* fk_schema, SQLSMALLINT fk_schema_len, SQLWCHAR* fk_table,
                                  SQLSMALLINT fk_table_len) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLForeignKeysW", s);
    auto pcat = catalog_arg(pk_catalog, pk_catalog_len), psch = catalog_arg(pk_schema, pk_schema_len);
    auto ptab = catalog_arg(pk_table, pk_table_len), fcat = catalog_arg(fk_catalog, fk_catalog_len);
    auto fsch = catalog_arg(fk_schema, fk_schema_len), ftab = catalog_arg(fk_table, fk_table_len);
    c.text("pk_schema", psch.value_or("<null>")).text("pk_table", ptab.value_or("<null>"));
    c.text("fk_schema", fsch.value_or("<null>")).text("fk_table", ftab.value_or("<null>"));
    // The site names the foreign-key side's schema and table.
    return catalog_call(s, "SQLForeignKeysW", c, fsch.value_or("") + "." + ftab.value_or(""),
                        [&](const CatalogScope& scope, Result& result) {
                            catalog_foreign_keys(scope, pcat, psch, ptab, fcat, fsch, ftab, result);
                        });
}

}  // extern "C"

extern "C" {

SQLRETURN SQL_API SQLNumParams(SQLHSTMT h, SQLSMALLINT* count) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLNumParams", s);
    // c.scripted is consulted before the check that text was prepared.
    if (auto r = c.scripted(site_of(s, "SQLNumParams", s->prepared))) return *r;
    if (s->prepared.empty()) return c.fail(driver_error("HY010", 0, "Function sequence error."));
    // The count comes from the markers in the prepared text, not from the bound parameters.
    const size_t n = count_parameter_markers(s->prepared);
    if (count) *count = static_cast<SQLSMALLINT>(n);
    c.arg("count", n);
    return c.done(SQL_SUCCESS);
}

// Db2 for i describes a marker from where it stands in the statement; the stand-in does
// not know that, and answers as a driver without the feature does.
SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT h, SQLUSMALLINT number, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*,
                                   SQLSMALLINT*) {
    Stmt* s = as<Stmt>(h, Kind::Stmt);
    if (!s) return SQL_INVALID_HANDLE;
    s->clear_diags();
    Call c("SQLDescribeParam", s);
    c.arg("number", number);
    if (auto r = c.scripted(site_of(s, "SQLDescribeParam", s->prepared))) return *r;
    // The output pointers are left untouched, and every call that c.scripted does not answer fails
    // with HYC00.
    return c.fail(driver_error("HYC00", 0, "Optional feature not implemented."));
}

}  // extern "C"
