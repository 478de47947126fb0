// One open ODBC connection: opening it with a connection string and a login
// timeout, the liveness read used before reuse, and closing it on release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/odbc_api.h"
#include "core/odbc_handle.h"
#include "errors/result.h"

namespace kestrune {

// Disconnects and frees a connection handle (no rollback); a refusal is
// handled as core/handle_release.h says.
void disconnect_connection(SQLHDBC handle) noexcept;

// Move-only owner of a connected SQLHDBC. Releasing it disconnects and frees the
// handle; a moved-from value owns nothing.
class PooledConnection : public OdbcHandle<SQLHDBC, &disconnect_connection> {
public:
    PooledConnection() noexcept = default;
    // Each connection opened in the process gets an id of its own, never
    // given again, that its call records name it by.
    explicit PooledConnection(SQLHDBC handle) noexcept;

    SQLHDBC handle() const noexcept { return get(); }
    uint64_t id() const noexcept { return id_; }
    // Disconnects and frees now; the value owns nothing afterwards.
    void close() noexcept { reset(); }

private:
    uint64_t id_ = 0;
};

// Opens a connection synchronously (callers run it on a blocking worker thread).
// login_timeout 0 leaves the driver's default; any other value is set before
// connecting. A connection string longer than 32767 UTF-16 units is cut there.
Result<PooledConnection> open_connection(std::string_view connection_string_utf8, uint32_t login_timeout);

// True only when the driver answers SQL_ATTR_CONNECTION_DEAD with SQL_SUCCESS
// and the value SQL_CD_TRUE; any other outcome, a failed read included, is alive.
bool connection_reported_dead(SQLHDBC handle) noexcept;

// A text answer of SQLGetInfoW (SQL_DBMS_NAME, SQL_DBMS_VER, ...), cut to 255
// UTF-16 units; empty when the driver does not answer.
std::string connection_info_text(SQLHDBC handle, SQLUSMALLINT info);

}  // namespace kestrune
