// An ADBC connection: a client's view of one database. Its statements run on
// connections of the database's pool, each step on whichever is free, so it
// holds no ODBC connection of its own; autocommit stays on (the system never
// starts or ends a transaction). It keeps every result it or its statements
// handed out, to cancel them and to close them when it goes.
#pragma once

#include <adbc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adbc/database.h"
#include "adbc/guarded_stream.h"
#include "adbc/info.h"
#include "adbc/objects.h"
#include "adbc/option_table.h"
#include "arrow/arrow_cursor.h"
#include "core/param_value.h"
#include "errors/result.h"

namespace kestrune::adbc {

class Connection {
public:
    // Autocommit may be set on (it is); off is NOT_IMPLEMENTED.
    AdbcStatusCode set_option(std::string_view key, OptionKind kind, std::string_view value,
                              AdbcError* error);
    // Autocommit reads "true"; any other key is NOT_FOUND.
    AdbcStatusCode get_option(std::string_view key, OptionKind kind, std::string& value,
                              AdbcError* error) const;
    // Takes a share of the initialised database and opens one pooled
    // connection, so that a wrong password or an unreachable system fails here.
    AdbcStatusCode init(std::shared_ptr<Database> database, AdbcError* error);

    // The database, or INVALID_STATE when the connection is not initialised
    // or has been released.
    AdbcStatusCode ready(AdbcError* error) const;
    const std::shared_ptr<Database>& database() const noexcept { return database_; }

    AdbcStatusCode get_info(std::optional<std::span<const uint32_t>> codes, ArrowArrayStream* out,
                            AdbcError* error);
    AdbcStatusCode get_objects(const ObjectsQuery& query, ArrowArrayStream* out, AdbcError* error);
    // The columns of one table as the reader would make them; NOT_FOUND for no
    // such table. Without `db_schema`, the table of the connection's current
    // schema: the one a statement naming it unqualified reads.
    AdbcStatusCode get_table_schema(const CatalogArg& catalog, const CatalogArg& db_schema,
                                    const std::string& table, ArrowSchema* out, AdbcError* error);
    AdbcStatusCode get_table_types(ArrowArrayStream* out, AdbcError* error);
    // Autocommit is always on: there is never a transaction to end.
    AdbcStatusCode commit(AdbcError* error) const;
    AdbcStatusCode rollback(AdbcError* error) const;
    // Cancels every result of this connection that is still being read;
    // INVALID_STATE when there is none.
    AdbcStatusCode cancel(AdbcError* error);

    // Runs a query and hands its result out as a stream read by the
    // lock-free reader (null when the statement has no result: then `out`
    // gets an empty stream and `rows_affected` the count, else -1), in
    // batches of `choices.batch_rows` rows.
    Result<std::shared_ptr<ResultGuard>> open_result(std::string sql, std::vector<ParamValue> params,
                                                     const ReadChoices& choices, ArrowArrayStream* out,
                                                     int64_t* rows_affected);
    // Reads one partition of ExecutePartitions from its descriptor: here,
    // on any connection to any database of the same data.
    AdbcStatusCode read_partition(std::string_view descriptor, ArrowArrayStream* out, AdbcError* error);

    // Hands `inner` to the client through a guard this connection keeps.
    std::shared_ptr<ResultGuard> hand_out(OwnedArrowStream inner, StatementCanceller canceller,
                                          ArrowArrayStream* out);
    // The answer of a metadata call, built in memory, handed out likewise.
    AdbcStatusCode hand_out_built(Status built, ArrowArrayStream* made, ArrowArrayStream* out,
                                  AdbcError* error);

    // Closes every result still open ("la conexion ya se libero"); later
    // calls of its statements fail with INVALID_STATE.
    void release() noexcept;
    bool released() const noexcept { return released_; }

private:
    std::shared_ptr<Database> database_;
    std::optional<VendorInfo> vendor_;
    std::atomic<bool> released_{false};
    // Guards `results_`: Cancel may come from any thread.
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<ResultGuard>> results_;
};

}  // namespace kestrune::adbc
