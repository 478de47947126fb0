// An ADBC statement: a query (or a bulk ingest target), its bound Arrow
// parameters, and the result of its last execution. Each execution runs the
// engine's operation bodies on the database's runtime; its result is read
// through a guard that the statement closes when it runs again or goes.
#pragma once

#include <adbc.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adbc/connection.h"
#include "adbc/guarded_stream.h"
#include "adbc/ingest.h"
#include "adbc/option_table.h"
#include "arrow_write/arrow_input_rows.h"
#include "core/param_value.h"
#include "runtime/wait_interrupt.h"

namespace kestrune::adbc {

class Statement {
public:
    explicit Statement(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    AdbcStatusCode set_sql_query(const char* query, AdbcError* error);
    // The ingest options (target table, schema, mode, temporary=false),
    // "kestrune.batch_size" (rows per statement of an ingest or a bound
    // execution), and the partitioned read's "kestrune.partition_on" (empty
    // unsets it) and "kestrune.partitions", and the read choices
    // "kestrune.decimals" and "kestrune.batch_rows" and the ingest's
    // "kestrune.ingest_column_types" (the database's until set).
    AdbcStatusCode set_option(std::string_view key, OptionKind kind, std::string_view value,
                              AdbcError* error);
    // The value of any of them (the ingest mode and temporary included);
    // NOT_FOUND for a target or a column that was never set.
    AdbcStatusCode get_option(std::string_view key, OptionKind kind, std::string& value,
                              AdbcError* error) const;
    // Checks that there is something to run; the statement is prepared on the
    // server where it runs.
    AdbcStatusCode prepare(AdbcError* error);
    // Takes the parameters (or the rows to ingest) over: one batch, or a stream.
    AdbcStatusCode bind(ArrowArray* values, ArrowSchema* schema, AdbcError* error);
    AdbcStatusCode bind_stream(ArrowArrayStream* stream, AdbcError* error);

    // With `out`: the query's result as a stream (rows_affected -1), or an
    // empty stream and the count for a statement without a result. Without:
    // the statement run once per bound row (an INSERT ... VALUES through the
    // bulk path), or the ingest; rows_affected the rows written.
    AdbcStatusCode execute_query(ArrowArrayStream* out, int64_t* rows_affected, AdbcError* error);
    // The query's result as partitions: with "kestrune.partition_on" (and
    // "kestrune.partitions", 1 when unset) the ranges of a partitioned read,
    // else one partition of every row. A descriptor is a partition
    // serialised (the query, its parameters, the range; no credentials),
    // read by any connection's ReadPartition. `schema` is the result's.
    AdbcStatusCode execute_partitions(ArrowSchema* schema, AdbcPartitions* partitions, int64_t* rows_affected,
                                      AdbcError* error);
    // The result's schema from the prepared statement, without running it.
    AdbcStatusCode execute_schema(ArrowSchema* out, AdbcError* error);
    // The markers of the prepared statement: a field per marker, in order,
    // named "" (markers have no names), of the type the driver tells, or NA
    // where it cannot tell.
    AdbcStatusCode get_parameter_schema(ArrowSchema* out, AdbcError* error);
    // From any thread. Stops the execution that is running (an ingest, a
    // statement run once or per bound row, a query's opening): its
    // statements end as at an expired time limit, rows not yet sent are not
    // written, and the execution returns ADBC_STATUS_CANCELLED. Else cancels
    // the result being read (a fetch that is running gets SQLCancel). OK
    // also when nothing runs.
    AdbcStatusCode cancel(AdbcError* error);

    // Closes the last result ("la sentencia ya se libero").
    void release() noexcept;

private:
    friend struct StatementOptions;

    AdbcStatusCode ready(AdbcError* error) const;
    // Whether the connection's database is still there to fall back on.
    bool has_database() const noexcept { return connection_ && connection_->database(); }
    void close_result(const std::string& reason) noexcept;
    uint64_t batch_size() const;
    const ReadChoices& read_choices() const;
    // The statement run for every bound row (no result read).
    AdbcStatusCode execute_bound(OwnedArrowStream params, int64_t* rows_affected, AdbcError* error);
    AdbcStatusCode execute_once(std::vector<ParamValue> params, ArrowArrayStream* out, int64_t* rows_affected,
                                AdbcError* error);
    // execute_query while a Cancel can reach it.
    struct Running;
    AdbcStatusCode execute_query_now(ArrowArrayStream* out, int64_t* rows_affected, AdbcError* error);

    std::shared_ptr<Connection> connection_;
    std::optional<std::string> sql_;
    std::optional<std::string> target_table_;
    IngestMode mode_ = IngestMode::Create;
    std::optional<std::string> db_schema_;
    std::optional<uint64_t> batch_size_;
    std::optional<std::string> partition_on_;
    std::optional<int64_t> partitions_;
    std::optional<ReadChoices> read_choices_;
    std::optional<ColumnTypes> column_types_;
    OwnedArrowStream bound_;
    // Guards `result_` and `running_`: Cancel may come from any thread.
    mutable std::mutex result_mutex_;
    std::shared_ptr<ResultGuard> result_;
    // The execution that is running, while it runs.
    std::shared_ptr<WaitInterrupt> running_;
};

}  // namespace kestrune::adbc
