/*
 * Opens, probes and closes ODBC connection handles. open_connection takes the process environment,
 * allocates a connection handle, sets the login timeout when one is given and connects without
 * prompting. On failure it reads the diagnostics before freeing the handle. The UTF-16 copies of
 * the connection string and the driver's completed string are wiped when they go out of scope.
 * PooledConnection gives each wrapped handle a process-wide id, and releasing it runs
 * disconnect_connection, which hands the handle to close_connection_handle.
 */
#include "core/connection.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/secret_text.h"
#include "base/utf16.h"
#include "core/diagnostics.h"
#include "core/environment.h"
#include "core/handle_release.h"

namespace kestrune {

namespace {

// The largest value an SQLSMALLINT length can hold, which is what SQLDriverConnectW takes.
constexpr std::size_t kMaxConnectionStringUnits = 32767;
constexpr SQLSMALLINT kCompletedStringUnits = 1024;

// The UTF-16 copy of a connection string holds the password; wipe it before
// its memory goes back.
struct WipedUtf16 {
    std::u16string text;
    // The whole capacity is wiped, not just the size, so spare bytes beyond the current text are
    // cleared too.
    ~WipedUtf16() { secure_zero(text.data(), text.capacity() * sizeof(char16_t)); }
};

}  // namespace

void disconnect_connection(SQLHDBC handle) noexcept { close_connection_handle(handle); }

PooledConnection::PooledConnection(SQLHDBC handle) noexcept : OdbcHandle(handle) {
    static std::atomic<uint64_t> next_id{1};
    // Relaxed ordering is enough because only uniqueness matters; counting from 1 leaves id 0 for
    // a default-constructed value.
    id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

Result<PooledConnection> open_connection(std::string_view connection_string_utf8, uint32_t login_timeout) {
    auto env = init_odbc_environment();
    if (!env) return std::move(env).error();

    SQLHANDLE dbc = SQL_NULL_HANDLE;
    if (!odbc_succeeded(KESTRUNE_ODBC(SQLAllocHandle, SQL_HANDLE_DBC, *env, &dbc))) {
        return EngineError::connect("no se pudo alocar el handle de conexion (SQLAllocHandle)");
    }

    if (login_timeout != 0) {
        // A rejected timeout is not worth failing the connection for: the
        // driver's own default applies then.
        (void)KESTRUNE_ODBC(SQLSetConnectAttrW, dbc, SQL_ATTR_LOGIN_TIMEOUT,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout)), 0);
    }

    WipedUtf16 in{utf8_to_utf16(connection_string_utf8)};
    // Clamping first keeps the cast to SQLSMALLINT from overflowing: a 40000-unit string is passed
    // as its first 32767 units.
    const auto in_units = static_cast<SQLSMALLINT>(std::min(in.text.size(), kMaxConnectionStringUnits));
    // The completed string is never read afterwards, but it can echo the password, so it is wiped
    // as well.
    WipedUtf16 out{std::u16string(kCompletedStringUnits, u'\0')};
    SQLSMALLINT out_units = 0;
    const SQLRETURN rc = KESTRUNE_ODBC(
        SQLDriverConnectW, dbc, nullptr, reinterpret_cast<SQLWCHAR*>(in.text.data()), in_units,
        reinterpret_cast<SQLWCHAR*>(out.text.data()), kCompletedStringUnits, &out_units, SQL_DRIVER_NOPROMPT);
    if (!odbc_succeeded(rc)) {
        // Diagnostics first: freeing the handle discards them. Nothing is
        // connected, so there is nothing to disconnect.
        DiagRecord record = read_diagnostics(SQL_HANDLE_DBC, dbc);
        free_unconnected_handle(dbc);
        return error_from_diag(std::move(record));
    }
    // SQL_SUCCESS_WITH_INFO also counts as connected here.
    return PooledConnection(dbc);
}

bool connection_reported_dead(SQLHDBC handle) noexcept {
    SQLUINTEGER value = 0;
    SQLINTEGER length = 0;
    const SQLRETURN rc = KESTRUNE_ODBC(SQLGetConnectAttrW, handle, SQL_ATTR_CONNECTION_DEAD, &value,
                                       static_cast<SQLINTEGER>(sizeof value), &length);
    // SQL_SUCCESS_WITH_INFO does not count, so only a clean answer can mark the connection dead.
    return rc == SQL_SUCCESS && value == SQL_CD_TRUE;
}

std::string connection_info_text(SQLHDBC handle, SQLUSMALLINT info) {
    SQLWCHAR buffer[256] = {};
    SQLSMALLINT bytes = 0;
    const SQLRETURN rc = KESTRUNE_ODBC(SQLGetInfoW, handle, info, static_cast<SQLPOINTER>(buffer),
                                       SQLSMALLINT{sizeof buffer}, &bytes);
    if (!odbc_succeeded(rc) || bytes <= 0) return {};
    const std::size_t units =
        std::min<std::size_t>(static_cast<std::size_t>(bytes) / 2, std::size(buffer) - 1);
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), units));
}

}  // namespace kestrune
