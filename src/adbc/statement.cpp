/*
 * Runs an ADBC statement: its options go through one OptionTable, and it executes either SQL or an
 * ingest into a target table. Setting the SQL clears the target table and setting the target
 * clears the SQL, so only one of the two is ever set. Bound data is taken by the next execution,
 * which sends it down one of several paths: ingest, one plain run, the bulk multi-row path, one
 * run per row, or a single row of parameters for a query whose result is streamed. result_mutex_
 * guards the open result and the running interrupt, so cancel and a new execution can each reach
 * them.
 */
#include "adbc/statement.h"

#include <numeric>
#include <utility>

#include "adbc/arrow_build.h"
#include "adbc/driver_error.h"
#include "arrow/arrow_operations.h"
#include "arrow_partitions/arrow_partition.h"
#include "arrow_partitions/partitioned_read.h"
#include "arrow_read/arrow_c_stream.h"
#include "base/number_text.h"
#include "base/quoted.h"
#include "bulk/bulk_operations.h"
#include "bulk/multirow_insert.h"
#include "core/prepared_statement.h"
#include "engine/operations.h"

namespace kestrune::adbc {

namespace {

// Keys of this driver's own statement options, read through the table in StatementOptions.
constexpr std::string_view kBatchSizeOption = "kestrune.batch_size";
constexpr std::string_view kPartitionOnOption = "kestrune.partition_on";
constexpr std::string_view kPartitionsOption = "kestrune.partitions";

// The result columns of a prepared statement, as the Arrow reader would make them.
struct DescribeWork {
    std::string sql;
    ColumnarReadOptions read;

    // Prepares the SQL on a pooled connection and describes its result columns without running it.
    // Of the read options, only the decimals choice reaches plan_column.
    Result<std::vector<ColumnarField>> operator()(PooledConnection& connection) const {
        Result<PreparedStatement> prepared = PreparedStatement::prepare(connection.handle(), sql);
        if (!prepared) return std::move(prepared).error();
        Result<std::vector<ColumnDesc>> columns = describe_columns(prepared->handle());
        if (!columns) return std::move(columns).error();
        const DriverTraits driver = driver_traits(connection.handle());
        std::vector<ColumnarField> fields;
        for (const ColumnDesc& column : *columns)
            fields.push_back(plan_column(column, driver, read.decimals).field);
        return fields;
    }
};

// The markers' types, as the reader would read columns of those types;
// nothing for a marker the driver cannot describe.
struct DescribeParamsWork {
    std::string sql;

    // Each marker's field is planned with exact decimals and has its name cleared; a marker the
    // driver could not describe keeps a nullopt in its place, so indices stay aligned with the
    // markers.
    Result<std::vector<std::optional<ColumnarField>>> operator()(PooledConnection& connection) const {
        Result<PreparedStatement> prepared = PreparedStatement::prepare(connection.handle(), sql);
        if (!prepared) return std::move(prepared).error();
        Result<std::vector<std::optional<ColumnDesc>>> params = prepared->describe_parameters();
        if (!params) return std::move(params).error();
        const DriverTraits driver = driver_traits(connection.handle());
        std::vector<std::optional<ColumnarField>> fields;
        for (const std::optional<ColumnDesc>& param : *params) {
            if (!param) {
                fields.emplace_back();
                continue;
            }
            ColumnarField field = plan_column(*param, driver, DecimalColumns::Exact).field;
            field.name.clear();
            fields.emplace_back(std::move(field));
        }
        return fields;
    }
};

// A result whose count is unknown as soon as one statement's is.
int64_t add_counts(int64_t total, int64_t more) noexcept { return total < 0 || more < 0 ? -1 : total + more; }

// Bound parameters as rows of values, every column a marker's, in order.
Result<std::unique_ptr<ColumnarRows>> open_param_rows(OwnedArrowStream params) {
    Result<std::unique_ptr<ColumnarRows>> opened = ColumnarRows::open(std::move(params), "parametros");
    if (!opened) return opened;
    // Selects every column by index (three columns give {0, 1, 2}), so that each column is typed
    // as a marker's value.
    std::vector<std::size_t> all((*opened)->names().size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (Status typed = (*opened)->select(all); !typed) return std::move(typed).error();
    return opened;
}

// Demands exactly one row: no row, or a second row, is a Parameter error, and an error carried by
// the first chunk is returned as it stands.
Result<std::vector<ParamValue>> single_param_row(OwnedArrowStream params) {
    Result<std::unique_ptr<ColumnarRows>> rows = open_param_rows(std::move(params));
    if (!rows) return std::move(rows).error();
    Result<std::optional<SourceChunk>> chunk = (*rows)->next(1);
    if (!chunk) return std::move(chunk).error();
    if (!*chunk) return EngineError::parameter("no hay filas de parametros para la consulta");
    if ((*chunk)->error) return std::move(*(*chunk)->error);
    Result<std::optional<SourceChunk>> more = (*rows)->next(1);
    if (!more) return std::move(more).error();
    if (*more) return EngineError::parameter("una consulta con resultado toma una sola fila de parametros");
    return std::move((*chunk)->values);
}

// Descriptors handed to the client, and the arrays AdbcPartitions points into.
struct PartitionList {
    // `starts` and `lengths` point into these strings and are handed to the client through
    // AdbcPartitions; this struct owns all three until release.
    std::vector<std::string> descriptors;
    std::vector<const uint8_t*> starts;
    std::vector<size_t> lengths;
};

// Frees the list that export_partitions made and clears the struct; a null release marks it as
// released.
void release_partitions(AdbcPartitions* partitions) {
    delete static_cast<PartitionList*>(partitions->private_data);
    partitions->private_data = nullptr;
    partitions->partitions = nullptr;
    partitions->partition_lengths = nullptr;
    partitions->num_partitions = 0;
    partitions->release = nullptr;
}

void export_partitions(const std::vector<ArrowPartition>& planned, AdbcPartitions* out) {
    auto list = std::make_unique<PartitionList>();
    for (const ArrowPartition& partition : planned)
        list->descriptors.push_back(serialize_partition(partition));
    // Every descriptor is pushed before any pointer is taken, because a push_back can reallocate
    // the vector and move a short string's characters.
    for (const std::string& descriptor : list->descriptors) {
        list->starts.push_back(reinterpret_cast<const uint8_t*>(descriptor.data()));
        list->lengths.push_back(descriptor.size());
    }
    out->num_partitions = list->descriptors.size();
    out->partitions = list->starts.data();
    out->partition_lengths = list->lengths.data();
    out->release = &release_partitions;
    // Ownership passes to the client's struct only once every field is set.
    out->private_data = list.release();
}

}  // namespace

// Once the statement is released its connection is gone, and every call that checks ready is
// refused.
AdbcStatusCode Statement::ready(AdbcError* error) const {
    if (!connection_) return report_state(error, "la sentencia ya se libero");
    return connection_->ready(error);
}

// The result is swapped out under the mutex and closed after the lock is dropped, so close never
// runs while the mutex is held.
void Statement::close_result(const std::string& reason) noexcept {
    std::shared_ptr<ResultGuard> result;
    {
        std::lock_guard lock(result_mutex_);
        result.swap(result_);
    }
    if (result) result->close(reason);
}

// The statement's own value, else the database's default. Both this and read_choices dereference
// the connection, so callers check ready or has_database first.
uint64_t Statement::batch_size() const {
    return batch_size_.value_or(connection_->database()->options().batch_size);
}

const ReadChoices& Statement::read_choices() const {
    return read_choices_ ? *read_choices_ : connection_->database()->read_choices();
}

AdbcStatusCode Statement::set_sql_query(const char* query, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    if (query == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "la consulta es nula");
    sql_ = std::string(query);
    // SQL and an ingest target exclude each other; the last one set wins.
    target_table_.reset();
    return ADBC_STATUS_OK;
}

// The statement's rows: the ingest's target and mode, the bound rows' batch
// size, the partitioned read's column and count, and the read choices and
// ingest column types that override the database's. The values that fall
// back on the database's read nothing once the connection has gone.
struct StatementOptions {
    // Each setter and getter has the signature of OptionKey<Statement>. The setters run only after
    // set_option has checked ready, but the getters are also called on a released statement, which
    // is why those that fall back on the database check has_database.
    static AdbcStatusCode set_target_table(Statement& s, std::string_view, std::string_view value,
                                           AdbcError*) {
        s.target_table_ = std::string(value);
        s.sql_.reset();
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_target_table(const Statement& s, std::string_view) {
        return s.target_table_;
    }
    static AdbcStatusCode set_db_schema(Statement& s, std::string_view, std::string_view value, AdbcError*) {
        s.db_schema_ = std::string(value);
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_db_schema(const Statement& s, std::string_view) {
        return s.db_schema_;
    }
    // An unknown mode is refused and leaves the current mode unchanged.
    static AdbcStatusCode set_mode(Statement& s, std::string_view, std::string_view value, AdbcError* error) {
        std::optional<IngestMode> mode = ingest_mode_of(value);
        if (!mode)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "modo de ingesta desconocido: " + quoted(value));
        s.mode_ = *mode;
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_mode(const Statement& s, std::string_view) {
        return std::string(ingest_mode_name(s.mode_));
    }
    // Only "disabled" is accepted; "enabled" is NOT_IMPLEMENTED and reading always gives
    // "disabled".
    static AdbcStatusCode set_temporary(Statement&, std::string_view, std::string_view value,
                                        AdbcError* error) {
        if (value == ADBC_OPTION_VALUE_ENABLED)
            return report(error, ADBC_STATUS_NOT_IMPLEMENTED,
                          "ingest: las tablas temporales no estan soportadas");
        if (value != ADBC_OPTION_VALUE_DISABLED)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "ingest: temporary invalido " + quoted(value));
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_temporary(const Statement&, std::string_view) {
        return std::string(ADBC_OPTION_VALUE_DISABLED);
    }
    static AdbcStatusCode set_partition_on(Statement& s, std::string_view, std::string_view value,
                                           AdbcError*) {
        // An empty value clears the partition column, which returns ExecutePartitions to one
        // partition covering the whole result.
        if (value.empty()) {
            s.partition_on_.reset();
        } else {
            s.partition_on_ = std::string(value);
        }
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_partition_on(const Statement& s, std::string_view) {
        return s.partition_on_;
    }
    static AdbcStatusCode set_partitions(Statement& s, std::string_view, std::string_view value,
                                         AdbcError* error) {
        std::optional<uint64_t> count = parse_uint64_text(value);
        // Accepts 1 to kMaxPartitions; reading back an unset value gives 1, the count
        // ExecutePartitions uses.
        if (!count || *count == 0 || *count > kMaxPartitions)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "kestrune.partitions invalido: " + quoted(value) + " (de 1 a " +
                              std::to_string(kMaxPartitions) + ")");
        s.partitions_ = static_cast<int64_t>(*count);
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_partitions(const Statement& s, std::string_view) {
        return std::to_string(s.partitions_.value_or(1));
    }
    static AdbcStatusCode set_column_types(Statement& s, std::string_view, std::string_view value,
                                           AdbcError* error) {
        return adbc::set_column_types(value, s.column_types_, error);
    }
    static std::optional<std::string> get_column_types(const Statement& s, std::string_view) {
        if (s.column_types_) return column_types_text(*s.column_types_);
        if (!s.has_database()) return std::nullopt;
        return column_types_text(s.connection_->database()->ingest_column_types());
    }
    static AdbcStatusCode set_batch_size(Statement& s, std::string_view, std::string_view value,
                                         AdbcError* error) {
        std::optional<uint64_t> rows = parse_uint64_text(value);
        // Zero and non-numeric text are refused; the earlier value stays.
        if (!rows || *rows == 0)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "kestrune.batch_size invalido: " + quoted(value));
        s.batch_size_ = *rows;
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_batch_size(const Statement& s, std::string_view) {
        if (!s.has_database()) return std::nullopt;
        return std::to_string(s.batch_size());
    }
    // Starts from the effective choices (the statement's own, or a copy of the database's) and
    // stores them only if the key's value is accepted, so a refused value changes nothing and the
    // first accepted one turns the database's values into the statement's own.
    static AdbcStatusCode set_read_choice(Statement& s, std::string_view key, std::string_view value,
                                          AdbcError* error) {
        ReadChoices choices = s.read_choices();
        if (AdbcStatusCode code = choices.set(key, value, error)) return code;
        s.read_choices_ = choices;
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_read_choice(const Statement& s, std::string_view key) {
        if (!s.has_database()) return std::nullopt;
        return s.read_choices().get(key);
    }

    using Key = OptionKey<Statement>;
    // Both read-choice keys share one setter and getter, which receive the key and pass it to
    // ReadChoices.
    static constexpr Key kKeys[] = {
        {ADBC_INGEST_OPTION_TARGET_TABLE, kTextOption, &set_target_table, &get_target_table},
        {ADBC_INGEST_OPTION_TARGET_DB_SCHEMA, kTextOption, &set_db_schema, &get_db_schema},
        {ADBC_INGEST_OPTION_MODE, kTextOption, &set_mode, &get_mode},
        {ADBC_INGEST_OPTION_TEMPORARY, kTextOption, &set_temporary, &get_temporary},
        {kPartitionOnOption, kTextOption, &set_partition_on, &get_partition_on},
        {kPartitionsOption, kCountOption, &set_partitions, &get_partitions},
        {kIngestColumnTypesOption, kTextOption, &set_column_types, &get_column_types},
        {kBatchSizeOption, kCountOption, &set_batch_size, &get_batch_size},
        {ReadChoices::kDecimalsKey, kTextOption, &set_read_choice, &get_read_choice},
        {ReadChoices::kBatchRowsKey, kCountOption, &set_read_choice, &get_read_choice},
    };
    static constexpr OptionTable<Statement> kTable{"sentencia", kKeys};
};

AdbcStatusCode Statement::set_option(std::string_view key, OptionKind kind, std::string_view value,
                                     AdbcError* error) {
    // The state is checked before the table, so every setter runs with a live connection.
    if (AdbcStatusCode state = ready(error)) return state;
    return StatementOptions::kTable.set(*this, key, kind, value, error);
}

AdbcStatusCode Statement::get_option(std::string_view key, OptionKind kind, std::string& value,
                                     AdbcError* error) const {
    // No ready check: a released statement still answers the getters that need no database.
    return StatementOptions::kTable.get(*this, key, kind, value, error);
}

AdbcStatusCode Statement::prepare(AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    // Nothing is prepared on the server here; prepare only checks that there is something to run.
    if (!sql_ && !target_table_) return report_state(error, "no hay consulta que preparar (SetSqlQuery)");
    return ADBC_STATUS_OK;
}

AdbcStatusCode Statement::bind(ArrowArray* values, ArrowSchema* schema, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    // A single array with its schema is wrapped as a one-array stream, so both Bind and BindStream
    // leave the same kind of bound data.
    if (values == nullptr || schema == nullptr || values->release == nullptr || schema->release == nullptr)
        return report(error, ADBC_STATUS_INVALID_ARGUMENT, "Bind: faltan los datos o su esquema");
    ArrowArrayStream stream{};
    if (ArrowBasicArrayStreamInit(&stream, schema, 1) != NANOARROW_OK) {
        // The init did not take the arrays, so they are released here, because Bind has taken them
        // from the caller.
        values->release(values);
        schema->release(schema);
        return report(error, ADBC_STATUS_INTERNAL, "Bind: no se pudo tomar el lote");
    }
    ArrowBasicArrayStreamSetArray(&stream, 0, values);
    // Replaces data bound earlier and not yet executed.
    bound_ = OwnedArrowStream(&stream);
    return ADBC_STATUS_OK;
}

AdbcStatusCode Statement::bind_stream(ArrowArrayStream* stream, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    if (stream == nullptr || stream->release == nullptr)
        return report(error, ADBC_STATUS_INVALID_ARGUMENT, "BindStream: no hay stream");
    // The statement takes the stream over; earlier bound data is replaced.
    bound_ = OwnedArrowStream(stream);
    return ADBC_STATUS_OK;
}

// While an execution runs, Cancel reaches it through its interrupt, which
// the database's runs on this thread find (Database::run_call).
struct Statement::Running {
    Statement& statement;
    // The interrupt is declared before the scope so that it exists when the scope is built, and
    // the scope makes it the current interrupt of this thread for as long as the execution runs.
    std::shared_ptr<WaitInterrupt> interrupt = std::make_shared<WaitInterrupt>();
    WaitInterrupt::Scope scope{*interrupt};

    explicit Running(Statement& s) : statement(s) {
        std::lock_guard lock(statement.result_mutex_);
        statement.running_ = interrupt;
    }
    ~Running() {
        std::lock_guard lock(statement.result_mutex_);
        statement.running_.reset();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

AdbcStatusCode Statement::execute_query(ArrowArrayStream* out, int64_t* rows_affected, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    // Lives until execute_query_now returns, so Cancel can reach the run for the whole call.
    Running running(*this);
    return execute_query_now(out, rows_affected, error);
}

AdbcStatusCode Statement::execute_query_now(ArrowArrayStream* out, int64_t* rows_affected, AdbcError* error) {
    // A new execution closes the previous result stream first.
    close_result("la sentencia se ejecuto de nuevo");
    if (rows_affected != nullptr) *rows_affected = -1;
    // Bound data is read once: the next execution binds anew.
    OwnedArrowStream bound = std::move(bound_);
    // Ingest: the statement's column types, else the database's. With no output stream asked for,
    // only the row count is given; otherwise the client gets an empty result stream.
    if (target_table_) {
        if (!bound) return report_state(error, "ingest: no hay datos ligados (Bind o BindStream)");
        const IngestTarget target{*target_table_, db_schema_, mode_,
                                  column_types_.value_or(connection_->database()->ingest_column_types())};
        Result<int64_t> written =
            run_ingest(*connection_->database(), target, std::move(bound), batch_size());
        if (!written) return report(error, written.error());
        if (rows_affected != nullptr) *rows_affected = *written;
        if (out == nullptr) return ADBC_STATUS_OK;
        ArrowArrayStream made{};
        return connection_->hand_out_built(empty_result(&made), &made, out, error);
    }
    if (!sql_) return report_state(error, "no hay consulta: SetSqlQuery, o una tabla de ingesta");
    // Without bound data the SQL runs once with no parameters. With bound data and no output
    // stream, every bound row is executed; with an output stream, exactly one row is allowed.
    if (!bound) return execute_once({}, out, rows_affected, error);
    if (out == nullptr) return execute_bound(std::move(bound), rows_affected, error);
    Result<std::vector<ParamValue>> row = single_param_row(std::move(bound));
    if (!row) return report(error, row.error());
    return execute_once(std::move(row).value(), out, rows_affected, error);
}

// Two paths: an INSERT whose values split_insert_values can split goes through the bulk path as a
// whole, and any other statement runs once per row.
AdbcStatusCode Statement::execute_bound(OwnedArrowStream params, int64_t* rows_affected, AdbcError* error) {
    Result<std::unique_ptr<ColumnarRows>> opened = open_param_rows(std::move(params));
    if (!opened) return report(error, opened.error());
    std::unique_ptr<ColumnarRows> rows = std::move(opened).value();
    const Database& database = *connection_->database();

    // Many rows into one table: the bulk path's multi-row INSERTs.
    if (split_insert_values(*sql_)) {
        Result<BulkReport> written = database.run_call("execute", [&](CoreHandle core) {
            return engine_executebatch_source(*sql_, std::move(rows), std::move(core), batch_size(),
                                              database.options().max_workers, 0);
        });
        if (!written) return report(error, written.error());
        if (rows_affected != nullptr) *rows_affected = written->rows_affected;
        return ADBC_STATUS_OK;
    }
    // Each row is its own run, and the first failing row stops the loop with rows before it
    // already run. For example, counts 1, 1 and -1 give a total of -1.
    int64_t total = 0;
    for (;;) {
        Result<std::optional<SourceChunk>> chunk = rows->next(1);
        if (!chunk) return report(error, chunk.error());
        if (!*chunk) break;
        if ((*chunk)->error) return report(error, *(*chunk)->error);
        Result<int64_t> count = database.run_call("execute", [&](CoreHandle core) {
            return engine_execute(std::move(core), *sql_, std::move((*chunk)->values));
        });
        if (!count) return report(error, count.error());
        total = add_counts(total, *count);
    }
    if (rows_affected != nullptr) *rows_affected = total;
    return ADBC_STATUS_OK;
}

AdbcStatusCode Statement::execute_once(std::vector<ParamValue> params, ArrowArrayStream* out,
                                       int64_t* rows_affected, AdbcError* error) {
    const Database& database = *connection_->database();
    // With no output stream the SQL is run for its count only, and no result is kept.
    if (out == nullptr) {
        Result<int64_t> count = database.run_call("execute", [&](CoreHandle core) {
            return engine_execute(std::move(core), *sql_, std::move(params));
        });
        if (!count) return report(error, count.error());
        if (rows_affected != nullptr) *rows_affected = *count;
        return ADBC_STATUS_OK;
    }
    Result<std::shared_ptr<ResultGuard>> opened =
        connection_->open_result(*sql_, std::move(params), read_choices(), out, rows_affected);
    if (!opened) return report(error, opened.error());
    // Kept under the mutex so that cancel and close_result can reach the open result.
    std::lock_guard lock(result_mutex_);
    result_ = std::move(opened).value();
    return ADBC_STATUS_OK;
}

AdbcStatusCode Statement::execute_partitions(ArrowSchema* schema, AdbcPartitions* partitions,
                                             int64_t* rows_affected, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    if (rows_affected != nullptr) *rows_affected = -1;
    // An ingest target is refused here; ExecutePartitions needs SQL.
    if (target_table_) return report_state(error, "ExecutePartitions: una ingesta no tiene particiones");
    if (!sql_) return report_state(error, "no hay consulta: SetSqlQuery");
    std::vector<ParamValue> params;
    // Bound data here is consumed as exactly one row of parameters, shared by every partition.
    if (OwnedArrowStream bound = std::move(bound_)) {
        Result<std::vector<ParamValue>> row = single_param_row(std::move(bound));
        if (!row) return report(error, row.error());
        params = std::move(row).value();
    }
    const Database& database = *connection_->database();
    std::vector<ArrowPartition> planned;
    // With a partition column, the request is checked against the SQL and the engine plans the
    // ranges. Without one, there is a single partition of the whole result, with no column and
    // range kind All.
    if (partition_on_) {
        PartitionRequest request{*partition_on_, partitions_.value_or(1)};
        if (Status checked = check_partition_request(*sql_, request, "ExecutePartitions"); !checked)
            return report(error, checked.error());
        Result<std::vector<ArrowPartition>> made = database.run(engine_arrow_partitions(
            database.core(), *sql_, params, std::move(request), read_choices().decimals));
        if (!made) return report(error, made.error());
        planned = std::move(made).value();
    } else {
        planned.push_back(ArrowPartition{*sql_, params, "", PartitionRange{PartitionRange::Kind::All, {}, {}},
                                         read_choices().decimals});
    }
    // The schema is found by a separate prepare on a pooled connection. Partitions are exported
    // only after the schema succeeds, so a failure leaves `partitions` untouched.
    const ColumnarReadOptions read{database.options().strip_char_padding, read_choices().decimals};
    Result<std::vector<ColumnarField>> fields =
        database.run(run_pooled_job(database.core(), DescribeWork{*sql_, read}));
    if (!fields) return report(error, fields.error());
    if (Status made = export_schema(*fields, schema); !made) return report(error, made.error());
    export_partitions(planned, partitions);
    return ADBC_STATUS_OK;
}

AdbcStatusCode Statement::execute_schema(ArrowSchema* out, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    // Describes the result without executing the SQL; an ingest target has no SQL, so it is
    // refused here.
    if (!sql_) return report_state(error, "no hay consulta: SetSqlQuery");
    const Database& database = *connection_->database();
    const ColumnarReadOptions read{database.options().strip_char_padding, read_choices().decimals};
    Result<std::vector<ColumnarField>> fields =
        database.run(run_pooled_job(database.core(), DescribeWork{*sql_, read}));
    if (!fields) return report(error, fields.error());
    if (Status made = export_schema(*fields, out); !made) return report(error, made.error());
    return ADBC_STATUS_OK;
}

AdbcStatusCode Statement::get_parameter_schema(ArrowSchema* out, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    if (!sql_) return report_state(error, "no hay consulta: SetSqlQuery y Prepare");
    const Database& database = *connection_->database();
    Result<std::vector<std::optional<ColumnarField>>> params =
        database.run(run_pooled_job(database.core(), DescribeParamsWork{*sql_}));
    if (!params) return report(error, params.error());
    // The known types as the reader's schema would write them, then the
    // unknown ones made NA in place.
    std::vector<ColumnarField> fields;
    // An unknown marker first gets a default field so the exported schema has one child per marker
    // at the same index.
    for (const std::optional<ColumnarField>& param : *params)
        fields.push_back(param.value_or(ColumnarField{}));
    if (Status made = export_schema(fields, out); !made) return report(error, made.error());
    // Each unknown marker's child is released and rebuilt as an unnamed NA field. If that fails,
    // the whole schema is released so the caller gets nothing half built.
    for (std::size_t i = 0; i < params->size(); ++i) {
        if ((*params)[i]) continue;
        ArrowSchema* child = out->children[i];
        child->release(child);
        ArrowSchemaInit(child);
        if (Status s = set_field(child, NANOARROW_TYPE_NA, ""); !s) {
            out->release(out);
            return report(error, s.error());
        }
    }
    return ADBC_STATUS_OK;
}

AdbcStatusCode Statement::cancel(AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    // Both are copied under the mutex and used after it is dropped, because interrupting sends
    // SQLCancel, which may wait.
    std::shared_ptr<WaitInterrupt> running;
    std::shared_ptr<ResultGuard> result;
    {
        std::lock_guard lock(result_mutex_);
        running = running_;
        result = result_;
    }
    // Outside the mutex: the interruption sends SQLCancel.
    if (running) {
        // A running execution takes precedence; otherwise the open result, if any, is cancelled
        // and its status ignored. OK is returned even when there is nothing to cancel.
        running->interrupt();
    } else if (result) {
        (void)result->cancel();
    }
    return ADBC_STATUS_OK;
}

// Closes the open result before dropping the connection, after which ready refuses every further
// call.
void Statement::release() noexcept {
    close_result("la sentencia ya se libero");
    connection_.reset();
}

}  // namespace kestrune::adbc
