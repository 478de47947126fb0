#include "core/handle_release.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/diagnostics.h"

namespace kestrune {

namespace {

constexpr std::string_view kLogger = "kestrune";

// Calls `end` and, when it fails, once more; the diagnostics of a second
// failure are read before anything else is called on the handle.
template <class End>
bool ended_in_two_tries(End end, SQLSMALLINT handle_type, SQLHANDLE handle, const char* what) noexcept {
    if (odbc_succeeded(end())) return true;
    if (odbc_succeeded(end())) return true;
    try {
        write_log(LogLevel::Warn, kLogger,
                  std::string(what) + ": " + format_engine_error(odbc_error(handle_type, handle)));
    } catch (...) {
        // No memory for the record: the handle stays as it is all the same.
    }
    return false;
}

bool free_handle(SQLSMALLINT handle_type, SQLHANDLE handle, const char* what) noexcept {
    return ended_in_two_tries([&] { return KESTRUNE_ODBC(SQLFreeHandle, handle_type, handle); }, handle_type,
                              handle, what);
}

// Connections holding a statement that could not be freed. Touched only after
// such a failure, and looked at (past the count) only while one is recorded.
// Never destroyed: threads of the system may release handles while the
// process exits.
struct LeftOpen {
    std::mutex mutex;
    std::vector<SQLHDBC> connections;
};
std::atomic<std::size_t> g_left_open_count{0};

LeftOpen& left_open() {
    static LeftOpen* registry = new LeftOpen;
    return *registry;
}

void forget_left_open(SQLHDBC connection) noexcept {
    if (g_left_open_count.load() == 0) return;
    LeftOpen& registry = left_open();
    std::lock_guard lock(registry.mutex);
    auto& list = registry.connections;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
    g_left_open_count.store(list.size());
}

}  // namespace

bool free_statement_handle(SQLHSTMT statement) noexcept {
    // Not logged here: the statement goes with its connection (see the header).
    if (odbc_succeeded(KESTRUNE_ODBC(SQLFreeHandle, SQL_HANDLE_STMT, statement))) return true;
    return odbc_succeeded(KESTRUNE_ODBC(SQLFreeHandle, SQL_HANDLE_STMT, statement));
}

void close_connection_handle(SQLHDBC connection) noexcept {
    forget_left_open(connection);
    // No rollback: whatever the driver does at disconnect applies to open work.
    const bool disconnected =
        ended_in_two_tries([&] { return KESTRUNE_ODBC(SQLDisconnect, connection); }, SQL_HANDLE_DBC,
                           connection, "close: la conexion ODBC no se pudo desconectar y queda abierta");
    if (!disconnected) return;
    free_handle(SQL_HANDLE_DBC, connection, "close: el handle de la conexion ODBC no se pudo liberar");
}

void free_unconnected_handle(SQLHDBC connection) noexcept {
    free_handle(SQL_HANDLE_DBC, connection, "connect: el handle de la conexion ODBC no se pudo liberar");
}

void note_statement_left_open(SQLHDBC connection) noexcept {
    try {
        LeftOpen& registry = left_open();
        std::lock_guard lock(registry.mutex);
        registry.connections.push_back(connection);
        g_left_open_count.store(registry.connections.size());
    } catch (...) {
        // Without memory to note it, the statement stays until the connection closes.
    }
}

bool holds_statement_left_open(SQLHDBC connection) noexcept {
    if (g_left_open_count.load() == 0) return false;
    LeftOpen& registry = left_open();
    std::lock_guard lock(registry.mutex);
    const auto& list = registry.connections;
    return std::find(list.begin(), list.end(), connection) != list.end();
}

}  // namespace kestrune
