// A scripted stand-in for the driver manager, installed through the ODBC seam.
// It behaves like a well-mannered driver for the calls the statement and
// connection code make, records what it was asked, and can be told to fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/odbc_api.h"
#include "errors/engine_error.h"

namespace fake {

// One value as the fake delivers it. `data` holds the raw bytes handed out:
// UTF-16 code units (native order) for wide reads, the bytes themselves otherwise.
struct Cell {
    // A null cell makes get_data report SQL_NULL_DATA, but only after the fail_read and no_data
    // checks, which take precedence.
    bool null = false;
    // Read piecewise: get_data hands out consecutive slices of these bytes, tracked per column in
    // State::offsets.
    std::string data;
    bool no_total = false;      // report SQL_NO_TOTAL while more than a piece remains
    bool wide_nothing = false;  // wide reads answer SQL_NO_DATA at once; 8-bit reads deliver `data`
    bool fail_read = false;     // SQLGetData fails on this cell
    bool scribble = false;      // with fail_read: fills the buffer with `data` before failing
    bool no_data = false;       // every read answers SQL_NO_DATA at once
    bool unwritten = false;     // reports the value's length but writes no byte of it
};

inline Cell null_cell() { return Cell{.null = true}; }
// Each UTF-16 unit becomes two bytes in host order, so u"ab" gives a four-byte data string that
// wide reads return unchanged.
inline Cell wide(std::u16string units) {
    return Cell{.data = std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2)};
}
inline Cell raw(std::string bytes) { return Cell{.data = std::move(bytes)}; }

// Every SQLBindParameter call is kept with all its arguments, including a call that is made to
// fail.
struct BindCall {
    SQLUSMALLINT marker;
    SQLSMALLINT io_type;
    SQLSMALLINT c_type;
    SQLSMALLINT sql_type;
    SQLULEN column_size;
    SQLSMALLINT digits;
    SQLPOINTER value;
    SQLLEN buffer_length;
    SQLLEN* indicator;
};

// What a bound parameter held when the statement was executed.
struct BoundAtExecute {
    SQLLEN indicator;
    std::string bytes;  // buffer_length bytes of the value buffer (empty without one)
};

// Holds the scripted answers and the record of calls; the functions in fn reach it through
// g_state. Return-code fields default to success.
struct State {
    // connection side
    SQLRETURN alloc_dbc_rc = SQL_SUCCESS;
    SQLRETURN connect_rc = SQL_SUCCESS;
    SQLRETURN dead_rc = SQL_SUCCESS;
    SQLUINTEGER dead_value = 0;
    std::u16string connect_string;
    // statement side
    SQLRETURN alloc_stmt_rc = SQL_SUCCESS;
    SQLRETURN bind_rc = SQL_SUCCESS;
    int bind_fail_at = 0;  // marker whose bind fails (0: none)
    SQLRETURN exec_rc = SQL_SUCCESS;
    SQLRETURN row_count_rc = SQL_SUCCESS;
    SQLLEN row_count = 0;
    SQLRETURN num_cols_rc = SQL_SUCCESS;
    SQLRETURN no_result_fetch_rc = SQL_NO_DATA;  // SQLFetch answer when there are no columns
    struct Column {
        std::u16string name;
        SQLSMALLINT type;
        SQLULEN size = 10;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = SQL_NULLABLE;
        // Lets a test make DescribeCol report a name length that differs from the name it actually
        // copies.
        std::optional<SQLSMALLINT> reported_name_length;  // default: the real length
    };
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    int fail_fetch_at_row = -1;  // the fetch of this row (0-based) fails once
    // diagnostics posted per handle, consumed by SQLGetDiagRecW
    std::map<SQLHANDLE, std::vector<kestrune::DiagRecord>> diags;

    // bookkeeping
    std::vector<std::string> calls;
    std::vector<BindCall> binds;
    // Appended on every execution, one entry per bind recorded so far, since binds is never
    // cleared here.
    std::vector<BoundAtExecute> at_execute;
    std::u16string executed_sql;
    int stmts_allocated = 0;
    int stmts_freed = 0;
    int dbcs_allocated = 0;
    int dbcs_freed = 0;
    int get_data_calls = 0;
    // reading position
    int current_row = -1;
    // Both maps are cleared on each successful fetch, so every row's values are read from their
    // first byte.
    std::map<int, std::size_t> offsets;  // per column, bytes handed out so far
    std::map<int, bool> done;            // per column, whole value handed out
    // The table in force before Install; environment-handle calls are passed on to it.
    kestrune::OdbcApi real{};

    // Counts exact matches in calls, so entries carrying a suffix, such as "GetConnectAttr:" plus
    // the attribute, must be asked for with that suffix.
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& c : calls) n += c == name;
        return n;
    }
};

// Every function in fn dereferences it, so they may only run while an Install object is alive.
inline State* g_state = nullptr;

// Fixed handle values that the functions here only hand out, compare and use as map keys.
inline SQLHANDLE const kDbc = reinterpret_cast<SQLHANDLE>(0xD0C0);
inline SQLHANDLE const kStmt = reinterpret_cast<SQLHANDLE>(0x5700);

// Appends a diagnostic record to the handle's list; get_diag_rec later returns the records by
// 1-based position.
inline void post(SQLHANDLE handle, std::string sqlstate, std::string message, int32_t native = 0) {
    g_state->diags[handle].push_back(kestrune::DiagRecord{std::move(sqlstate), std::move(message), native});
}

namespace fn {

// Environment handles come from the real driver manager. Connection and statement allocations are
// logged, fail with the scripted code without writing out, and otherwise hand back the fixed
// handles. A new statement restarts the row cursor at -1.
inline SQLRETURN SQL_API alloc_handle(SQLSMALLINT type, SQLHANDLE in, SQLHANDLE* out) {
    State& s = *g_state;
    if (type == SQL_HANDLE_ENV) return s.real.SQLAllocHandle(type, in, out);
    s.calls.push_back(type == SQL_HANDLE_DBC ? "AllocDbc" : "AllocStmt");
    if (type == SQL_HANDLE_DBC) {
        if (!kestrune::odbc_succeeded(s.alloc_dbc_rc)) return s.alloc_dbc_rc;
        ++s.dbcs_allocated;
        *out = kDbc;
        return s.alloc_dbc_rc;
    }
    if (!kestrune::odbc_succeeded(s.alloc_stmt_rc)) return s.alloc_stmt_rc;
    ++s.stmts_allocated;
    s.current_row = -1;
    *out = kStmt;
    return s.alloc_stmt_rc;
}

inline SQLRETURN SQL_API free_handle(SQLSMALLINT type, SQLHANDLE h) {
    State& s = *g_state;
    if (type == SQL_HANDLE_ENV) return s.real.SQLFreeHandle(type, h);
    s.calls.push_back(type == SQL_HANDLE_DBC ? "FreeDbc" : "FreeStmt");
    if (type == SQL_HANDLE_DBC)
        ++s.dbcs_freed;
    else
        ++s.stmts_freed;
    return SQL_SUCCESS;
}

inline SQLRETURN SQL_API set_connect_attr(SQLHDBC, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    // The value pointer is logged as an integer, since integer attributes travel in it; attribute
    // 5 with value 1 logs "SetConnectAttr:5=1".
    g_state->calls.push_back("SetConnectAttr:" + std::to_string(attr) + "=" +
                             std::to_string(reinterpret_cast<SQLULEN>(value)));
    return SQL_SUCCESS;
}

inline SQLRETURN SQL_API driver_connect(SQLHDBC, SQLHWND, SQLWCHAR* in, SQLSMALLINT in_len, SQLWCHAR*,
                                        SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT completion) {
    State& s = *g_state;
    s.calls.push_back("DriverConnect");
    // The string is taken as exactly in_len UTF-16 units, so the caller's length argument decides
    // what is recorded.
    s.connect_string.assign(reinterpret_cast<const char16_t*>(in), static_cast<std::size_t>(in_len));
    // Any completion mode other than no-prompt fails, after the call and the string have been
    // recorded.
    if (completion != SQL_DRIVER_NOPROMPT) return SQL_ERROR;
    return s.connect_rc;
}

inline SQLRETURN SQL_API get_connect_attr(SQLHDBC, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER,
                                          SQLINTEGER*) {
    State& s = *g_state;
    s.calls.push_back("GetConnectAttr:" + std::to_string(attr));
    *static_cast<SQLUINTEGER*>(value) = s.dead_value;
    return s.dead_rc;
}

inline SQLRETURN SQL_API disconnect(SQLHDBC) {
    g_state->calls.push_back("Disconnect");
    return SQL_SUCCESS;
}

// Records stay in place after being read, so record number n always returns the n-th posted
// record, and SQL_NO_DATA past the last one ends a caller's loop.
inline SQLRETURN SQL_API get_diag_rec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT number, SQLWCHAR* state,
                                      SQLINTEGER* native, SQLWCHAR* message, SQLSMALLINT capacity,
                                      SQLSMALLINT* length) {
    State& s = *g_state;
    // Environment handles with no posted records go to the real driver manager, which allocated
    // them.
    if (type == SQL_HANDLE_ENV && !s.diags.count(h))
        return s.real.SQLGetDiagRecW(type, h, number, state, native, message, capacity, length);
    s.calls.push_back("GetDiagRec");
    auto it = s.diags.find(h);
    if (it == s.diags.end() || number < 1 || static_cast<std::size_t>(number) > it->second.size())
        return SQL_NO_DATA;
    const kestrune::DiagRecord& r = it->second[static_cast<std::size_t>(number - 1)];
    for (std::size_t i = 0; i < 5 && i < r.sqlstate.size(); ++i)
        state[i] = static_cast<SQLWCHAR>(r.sqlstate[i]);
    *native = r.native_error;
    // ASCII messages only: one unit per byte.
    const std::size_t n = std::min<std::size_t>(r.message.size(), static_cast<std::size_t>(capacity - 1));
    for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<SQLWCHAR>(r.message[i]);
    message[n] = 0;
    *length = static_cast<SQLSMALLINT>(r.message.size());
    return SQL_SUCCESS;
}

inline SQLRETURN SQL_API bind_parameter(SQLHSTMT, SQLUSMALLINT marker, SQLSMALLINT io, SQLSMALLINT c_type,
                                        SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits,
                                        SQLPOINTER value, SQLLEN buffer_length, SQLLEN* indicator) {
    State& s = *g_state;
    s.calls.push_back("BindParameter");
    s.binds.push_back({marker, io, c_type, sql_type, size, digits, value, buffer_length, indicator});
    // Only the marker equal to bind_fail_at gets bind_rc; markers count from 1, so the default 0
    // fails none. The call is recorded even when it fails.
    if (marker == s.bind_fail_at) return s.bind_rc;
    return SQL_SUCCESS;
}

inline SQLRETURN SQL_API exec_direct(SQLHSTMT, SQLWCHAR* text, SQLINTEGER length) {
    State& s = *g_state;
    s.calls.push_back("ExecDirect");
    s.executed_sql.assign(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(length));
    // Snapshots each recorded bind's indicator and buffer bytes; every bind must carry an
    // indicator pointer, because it is read unconditionally.
    for (const BindCall& b : s.binds) {
        BoundAtExecute seen{*b.indicator, {}};
        if (b.value)
            seen.bytes.assign(static_cast<const char*>(b.value), static_cast<std::size_t>(b.buffer_length));
        s.at_execute.push_back(std::move(seen));
    }
    return s.exec_rc;
}

inline SQLRETURN SQL_API row_count(SQLHSTMT, SQLLEN* count) {
    State& s = *g_state;
    s.calls.push_back("RowCount");
    *count = s.row_count;
    return s.row_count_rc;
}

inline SQLRETURN SQL_API num_result_cols(SQLHSTMT, SQLSMALLINT* count) {
    State& s = *g_state;
    s.calls.push_back("NumResultCols");
    *count = static_cast<SQLSMALLINT>(s.columns.size());
    return s.num_cols_rc;
}

inline SQLRETURN SQL_API describe_col(SQLHSTMT, SQLUSMALLINT column, SQLWCHAR* name, SQLSMALLINT capacity,
                                      SQLSMALLINT* name_length, SQLSMALLINT* type, SQLULEN* size,
                                      SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    State& s = *g_state;
    s.calls.push_back("DescribeCol");
    const State::Column& c = s.columns.at(column - 1u);
    const std::size_t n = std::min<std::size_t>(c.name.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(name, c.name.data(), n * 2);
    name[n] = 0;
    *name_length = c.reported_name_length.value_or(static_cast<SQLSMALLINT>(c.name.size()));
    *type = c.type;
    *size = c.size;
    *digits = c.digits;
    // With SQL_NULLABLE_UNKNOWN the nullable output is left unwritten, so the caller keeps
    // whatever its variable held.
    if (c.nullable != SQL_NULLABLE_UNKNOWN) *nullable = c.nullable;
    return SQL_SUCCESS;
}

inline SQLRETURN SQL_API fetch(SQLHSTMT) {
    State& s = *g_state;
    s.calls.push_back("Fetch");
    // With no columns scripted, fetch answers no_result_fetch_rc before any row logic.
    if (s.columns.empty()) return s.no_result_fetch_rc;
    // The failing fetch does not advance current_row and clears fail_fetch_at_row, so the next
    // fetch returns that same row; with 0, the first fetch fails and the second yields row 0.
    if (s.current_row + 1 == s.fail_fetch_at_row) {
        s.fail_fetch_at_row = -1;
        post(kStmt, "HY000", "fetch failed");
        return SQL_ERROR;
    }
    if (s.current_row + 1 >= static_cast<int>(s.rows.size())) return SQL_NO_DATA;
    ++s.current_row;
    s.offsets.clear();
    s.done.clear();
    return SQL_SUCCESS;
}

// Hands out the cell in pieces. Wide reads reserve 2 bytes for a terminator, 8-bit char reads 1,
// other types none. With 10 wide bytes and capacity 8, room is 6: the first call copies 6, sets
// the indicator to 10 and returns SQL_SUCCESS_WITH_INFO; the second copies 4, sets 4, returns
// SQL_SUCCESS and marks the column done; a third answers SQL_NO_DATA.
inline SQLRETURN SQL_API get_data(SQLHSTMT, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer,
                                  SQLLEN capacity, SQLLEN* indicator) {
    State& s = *g_state;
    ++s.get_data_calls;
    const Cell& cell = s.rows.at(static_cast<std::size_t>(s.current_row)).at(column - 1u);
    // fail_read wins over every other flag; with scribble, the buffer holds up to capacity bytes
    // of data when the error comes back.
    if (cell.fail_read) {
        if (cell.scribble)
            std::memcpy(buffer, cell.data.data(), std::min<std::size_t>(cell.data.size(), capacity));
        post(kStmt, "22018", "bad value");
        return SQL_ERROR;
    }
    if (cell.no_data) return SQL_NO_DATA;
    if (cell.null) {
        *indicator = SQL_NULL_DATA;
        return SQL_SUCCESS;
    }
    if (cell.wide_nothing && c_type == SQL_C_WCHAR) return SQL_NO_DATA;
    // Once a column's whole value has been handed out, further reads on the same row answer
    // SQL_NO_DATA until the next fetch clears done.
    if (s.done[column]) return SQL_NO_DATA;
    const std::size_t terminator = c_type == SQL_C_WCHAR ? 2 : c_type == SQL_C_CHAR ? 1 : 0;
    const std::size_t offset = s.offsets[column];
    const std::size_t remaining = cell.data.size() - offset;
    const std::size_t room = static_cast<std::size_t>(capacity) - terminator;
    const std::size_t n = std::min(remaining, room);
    // With unwritten set, the offset and indicator advance as usual but the buffer, terminator
    // included, is left untouched.
    if (!cell.unwritten) {
        std::memcpy(buffer, cell.data.data() + offset, n);
        std::memset(static_cast<char*>(buffer) + n, 0, terminator);
    }
    s.offsets[column] = offset + n;
    const bool truncated = remaining > room;
    *indicator = truncated && cell.no_total ? SQL_NO_TOTAL : static_cast<SQLLEN>(remaining);
    if (!truncated) s.done[column] = true;
    return truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

}  // namespace fn

// Installs the fake for the life of the object.
class Install {
public:
    // Points g_state at the given State and routes the listed ODBC entries to the fn functions;
    // the State must outlive this object.
    explicit Install(State& state) {
        // Taken before any entry below is set, so real holds the entries that were in place
        // beforehand.
        state.real = override_.previous();
        g_state = &state;
        using kestrune::OdbcApi;
        override_.set(&OdbcApi::SQLAllocHandle, &fn::alloc_handle)
            .set(&OdbcApi::SQLFreeHandle, &fn::free_handle)
            .set(&OdbcApi::SQLSetConnectAttrW, &fn::set_connect_attr)
            .set(&OdbcApi::SQLDriverConnectW, &fn::driver_connect)
            .set(&OdbcApi::SQLGetConnectAttrW, &fn::get_connect_attr)
            .set(&OdbcApi::SQLDisconnect, &fn::disconnect)
            .set(&OdbcApi::SQLGetDiagRecW, &fn::get_diag_rec)
            .set(&OdbcApi::SQLBindParameter, &fn::bind_parameter)
            .set(&OdbcApi::SQLExecDirectW, &fn::exec_direct)
            .set(&OdbcApi::SQLRowCount, &fn::row_count)
            .set(&OdbcApi::SQLNumResultCols, &fn::num_result_cols)
            .set(&OdbcApi::SQLDescribeColW, &fn::describe_col)
            .set(&OdbcApi::SQLFetch, &fn::fetch)
            .set(&OdbcApi::SQLGetData, &fn::get_data);
    }
    // Only clears g_state; the member destructors, override_'s included, run after this body.
    ~Install() { g_state = nullptr; }

private:
    kestrune::ScopedOdbcOverride override_;
};

}  // namespace fake
