/*
 * Carries out the ADBC connection calls. Each metadata call first checks ready(). It then runs a
 * small job object on a pooled connection through database_->run(run_pooled_job(...)), builds the
 * answer as an in-memory Arrow stream and passes it to hand_out_built. Queries instead go through
 * open_result, which opens an engine cursor and exports it as a stream. Every stream given to the
 * client is wrapped in a ResultGuard, and results_ keeps only a weak_ptr to it under mutex_;
 * cancel and release reach the live results through that list. Apart from the option calls,
 * nothing works until init has succeeded, and ready() refuses everything once release has run.
 */
#include "adbc/connection.h"

#include <utility>

#include "adbc/arrow_build.h"
#include "adbc/driver_error.h"
#include "arrow/arrow_cursor.h"
#include "arrow/arrow_operations.h"
#include "arrow_partitions/arrow_partition.h"
#include "arrow_read/arrow_c_stream.h"
#include "base/quoted.h"
#include "core/catalog_pattern.h"
#include "core/connection.h"
#include "core/table_catalog.h"
#include "engine/operations.h"

namespace kestrune::adbc {

namespace {

// Opens (or reuses) one pooled connection and gives it back.
struct CheckLogin {
    // The job never touches the connection; getting a pooled connection at all is the whole test,
    // and its true result is only there to carry success.
    Result<bool> operator()(PooledConnection&) const { return true; }
};

// Reads the DBMS name and version through ODBC SQLGetInfo codes. get_info caches the result in
// vendor_, so the job only runs until it succeeds once.
struct ReadVendor {
    Result<VendorInfo> operator()(PooledConnection& connection) const {
        return VendorInfo{connection_info_text(connection.handle(), SQL_DBMS_NAME),
                          connection_info_text(connection.handle(), SQL_DBMS_VER)};
    }
};

// Holds its own ObjectsQuery member, built from the caller's query in get_objects.
struct ReadObjects {
    ObjectsQuery query;
    Result<CatalogTree> operator()(PooledConnection& connection) const {
        return read_catalog_tree(connection.handle(), query);
    }
};

struct ReadTableTypes {
    Result<std::vector<std::string>> operator()(PooledConnection& connection) const {
        return list_table_types(connection.handle());
    }
};

// One table's columns: names taken literally (escaped for the driver's
// patterns); without a schema, those of the connection's current schema,
// where a statement would find the table.
struct ReadTableFields {
    CatalogArg catalog;
    CatalogArg db_schema;
    std::string table;

    // Works out the schema first, then lists the columns by escaped literal patterns, then turns
    // each matching catalog row into the field the reader would plan.
    Result<std::vector<ColumnarField>> operator()(PooledConnection& connection) const {
        CatalogArg schema = db_schema;
        if (!schema) {
            auto current = current_schema(connection.handle());
            if (!current) return std::move(current).error();
            schema = std::move(current).value();
        }
        const std::string escape = search_pattern_escape(connection.handle());
        auto columns = list_columns(connection.handle(), catalog, literal_catalog_pattern(*schema, escape),
                                    literal_catalog_pattern(table, escape), std::nullopt);
        if (!columns) return std::move(columns).error();
        const DriverTraits driver = driver_traits(connection.handle());
        std::vector<ColumnarField> fields;
        for (const CatalogColumn& column : *columns) {
            // A pattern search can return rows of other tables. Rows are kept only when the table
            // and schema equal the asked names exactly, and a row with no schema compares as an
            // empty schema.
            if (column.table != table || column.schema.value_or(std::string()) != *schema) continue;
            ColumnDesc desc;
            desc.name = column.name;
            // Gaps in the catalog row get defaults: no data type reads as SQL_VARCHAR, and a
            // missing or negative size becomes 0 (for example -1 gives 0). The next lines also
            // treat missing digits as 0 and missing nullability as nullable.
            desc.data_type = static_cast<int16_t>(column.data_type.value_or(SQL_VARCHAR));
            desc.column_size = static_cast<uint64_t>(std::max<int64_t>(column.column_size.value_or(0), 0));
            desc.decimal_digits = static_cast<int16_t>(column.decimal_digits.value_or(0));
            desc.nullable = column.nullable.value_or(SQL_NULLABLE) == SQL_NULLABLE;
            // Decimals are always planned as Exact here, whatever the database's read choice is.
            fields.push_back(plan_column(desc, driver, DecimalColumns::Exact).field);
        }
        // An empty list here is what get_table_schema turns into NOT_FOUND.
        return fields;
    }
};

}  // namespace

namespace {

// Only "enabled" is accepted, and it changes nothing. "disabled" is NOT_IMPLEMENTED, and any other
// text is INVALID_ARGUMENT with the value quoted.
AdbcStatusCode set_autocommit(Connection&, std::string_view, std::string_view value, AdbcError* error) {
    if (value == ADBC_OPTION_VALUE_ENABLED) return ADBC_STATUS_OK;
    if (value == ADBC_OPTION_VALUE_DISABLED) {
        return report(error, ADBC_STATUS_NOT_IMPLEMENTED,
                      "autocommit no se puede desactivar: cada sentencia se confirma al terminar");
    }
    return report(error, ADBC_STATUS_INVALID_ARGUMENT, "autocommit: valor invalido " + quoted(value));
}

// Always reports enabled, because no path turns autocommit off.
std::optional<std::string> get_autocommit(const Connection&, std::string_view) {
    return std::string(ADBC_OPTION_VALUE_ENABLED);
}

// Autocommit is the only row; the table handles every other key.
constexpr OptionKey<Connection> kConnectionKeys[] = {
    {ADBC_CONNECTION_OPTION_AUTOCOMMIT, kTextOption, &set_autocommit, &get_autocommit},
};
constexpr OptionTable<Connection> kConnectionOptions{"conexion", kConnectionKeys};

}  // namespace

AdbcStatusCode Connection::set_option(std::string_view key, OptionKind kind, std::string_view value,
                                      AdbcError* error) {
    // Setting is refused after release. get_option below has no such check, so the fixed
    // autocommit value stays readable.
    if (released_) return report_state(error, "la conexion ya se libero");
    return kConnectionOptions.set(*this, key, kind, value, error);
}

AdbcStatusCode Connection::get_option(std::string_view key, OptionKind kind, std::string& value,
                                      AdbcError* error) const {
    return kConnectionOptions.get(*this, key, kind, value, error);
}

// Checks run in this order: released, already initialised, then a database that is present and
// initialised. database_ is stored only after the pooled login works, so a failed login leaves the
// connection uninitialised and init can be called again.
AdbcStatusCode Connection::init(std::shared_ptr<Database> database, AdbcError* error) {
    if (released_) return report_state(error, "la conexion ya se libero");
    if (database_) return report_state(error, "la conexion ya esta iniciada");
    if (!database || !database->initialised())
        return report_state(error, "la base de datos no esta iniciada");
    Result<bool> opened = database->run(run_pooled_job(database->core(), CheckLogin{}));
    if (!opened) return report(error, opened.error());
    database_ = std::move(database);
    return ADBC_STATUS_OK;
}

AdbcStatusCode Connection::ready(AdbcError* error) const {
    if (released_) return report_state(error, "la conexion ya se libero");
    if (!database_) return report_state(error, "la conexion no esta iniciada");
    return ADBC_STATUS_OK;
}

// A failed vendor read does not fill vendor_, so the next call tries again. made starts zeroed and
// is always passed on; hand_out_built wraps it in an owner before it looks at the status.
AdbcStatusCode Connection::get_info(std::optional<std::span<const uint32_t>> codes, ArrowArrayStream* out,
                                    AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    if (!vendor_) {
        Result<VendorInfo> read = database_->run(run_pooled_job(database_->core(), ReadVendor{}));
        if (!read) return report(error, read.error());
        vendor_ = std::move(read).value();
    }
    ArrowArrayStream made{};
    return hand_out_built(info_stream(codes, *vendor_, &made), &made, out, error);
}

// Nothing is cached: each call reads the catalog again, and query.depth decides how deep the built
// answer goes.
AdbcStatusCode Connection::get_objects(const ObjectsQuery& query, ArrowArrayStream* out, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    Result<CatalogTree> tree = database_->run(run_pooled_job(database_->core(), ReadObjects{query}));
    if (!tree) return report(error, tree.error());
    ArrowArrayStream made{};
    return hand_out_built(objects_stream(*tree, query.depth, &made), &made, out, error);
}

AdbcStatusCode Connection::get_table_schema(const CatalogArg& catalog, const CatalogArg& db_schema,
                                            const std::string& table, ArrowSchema* out, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    Result<std::vector<ColumnarField>> fields =
        database_->run(run_pooled_job(database_->core(), ReadTableFields{catalog, db_schema, table}));
    if (!fields) return report(error, fields.error());
    // An empty field list means no such table, reported as NOT_FOUND with the table's name quoted.
    if (fields->empty()) return report(error, ADBC_STATUS_NOT_FOUND, "no existe la tabla " + quoted(table));
    if (Status made = export_schema(*fields, out); !made) return report(error, made.error());
    return ADBC_STATUS_OK;
}

AdbcStatusCode Connection::get_table_types(ArrowArrayStream* out, AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    Result<std::vector<std::string>> types =
        database_->run(run_pooled_job(database_->core(), ReadTableTypes{}));
    if (!types) return report(error, types.error());
    ArrowArrayStream made{};
    return hand_out_built(table_types_stream(*types, &made), &made, out, error);
}

// Once the connection is ready this always fails, because no transaction is ever open.
AdbcStatusCode Connection::commit(AdbcError* error) const {
    if (AdbcStatusCode state = ready(error)) return state;
    return report_state(error, "no hay transaccion que confirmar: autocommit esta activo");
}

AdbcStatusCode Connection::rollback(AdbcError* error) const {
    if (AdbcStatusCode state = ready(error)) return state;
    return report_state(error, "no hay transaccion que deshacer: autocommit esta activo");
}

// The expression `guard->cancel() || any` calls cancel on every live guard; with `any ||` first,
// the guards after the first success would be skipped. Expired entries are passed over, and the
// lock is held for the whole loop.
AdbcStatusCode Connection::cancel(AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    bool any = false;
    std::lock_guard lock(mutex_);
    for (const std::weak_ptr<ResultGuard>& weak : results_) {
        if (auto guard = weak.lock()) any = guard->cancel() || any;
    }
    if (!any) return report_state(error, "no hay nada que cancelar");
    return ADBC_STATUS_OK;
}

// This does not call ready() and reads database_ directly, so callers must check readiness first,
// as read_partition does. rows_affected is set to -1 at the start, so every early error leaves it
// at -1.
Result<std::shared_ptr<ResultGuard>> Connection::open_result(std::string sql, std::vector<ParamValue> params,
                                                             const ReadChoices& choices,
                                                             ArrowArrayStream* out, int64_t* rows_affected) {
    if (rows_affected != nullptr) *rows_affected = -1;
    // A data tool's copy keeps VARCHAR values as stored: only CHAR padding goes.
    const ColumnarReadOptions read{database_->options().strip_char_padding, choices.decimals, false};
    // The lambda captures by reference and moves sql and params into the engine call, so the
    // arguments are spent after this line.
    Result<HeldColumnar> held = database_->run_call("execute", [&](CoreHandle core) {
        return engine_open_arrow_cursor(std::move(core), std::move(sql), std::move(params), read,
                                        choices.batch_rows);
    });
    if (!held) return std::move(held).error();
    // A cursor with no fields means the statement returned no rows.
    if (held->cursor().fields().empty()) {
        // A statement without a result: its count, and a result of nothing.
        const std::optional<int64_t> count = read_row_count(held->cursor().statement());
        // The row count is read from the statement before the held cursor is released.
        held->release();
        if (rows_affected != nullptr) *rows_affected = count.value_or(-1);
        ArrowArrayStream made{};
        Status built = empty_result(&made);
        // inner takes made before built is checked, so the owner holds the stream on both paths.
        OwnedArrowStream inner(&made);
        if (!built) return std::move(built).error();
        hand_out(std::move(inner), {}, out);
        // The empty stream is still tracked in results_ through hand_out, but the caller gets a
        // null guard.
        return std::shared_ptr<ResultGuard>{};
    }
    // The canceller is taken before held is moved into export_cursor_stream, because held cannot
    // be used after that move.
    StatementCanceller canceller = held->canceller();
    ArrowArrayStream inner{};
    if (Status exported = export_cursor_stream(std::move(held).value(), choices.batch_rows, &inner);
        !exported)
        return std::move(exported).error();
    return hand_out(OwnedArrowStream(&inner), std::move(canceller), out);
}

// The partition's decimals override the database's choice, while batch_rows stays the database's.
// For example, a descriptor built with float64 is read as float64 even if this database is set to
// exact. No row count is asked for.
AdbcStatusCode Connection::read_partition(std::string_view descriptor, ArrowArrayStream* out,
                                          AdbcError* error) {
    if (AdbcStatusCode state = ready(error)) return state;
    Result<ArrowPartition> partition = parse_partition(descriptor);
    if (!partition) return report(error, partition.error());
    // The partition's own decimals, the rows of this database's batches.
    ReadChoices choices = database_->read_choices();
    choices.decimals = partition->decimals;
    Result<std::shared_ptr<ResultGuard>> opened =
        open_result(partition->statement(), partition->statement_params(), choices, out, nullptr);
    if (!opened) return report(error, opened.error());
    return ADBC_STATUS_OK;
}

// Expired entries are pruned on every call, so results_ does not grow with closed results. The
// stream is exported outside the lock. The connection keeps only a weak reference, so the guard
// lives only as long as other holders keep it.
std::shared_ptr<ResultGuard> Connection::hand_out(OwnedArrowStream inner, StatementCanceller canceller,
                                                  ArrowArrayStream* out) {
    auto guard = std::make_shared<ResultGuard>(std::move(inner), std::move(canceller));
    {
        std::lock_guard lock(mutex_);
        std::erase_if(results_, [](const std::weak_ptr<ResultGuard>& weak) { return weak.expired(); });
        results_.push_back(guard);
    }
    export_guarded(guard, out);
    return guard;
}

AdbcStatusCode Connection::hand_out_built(Status built, ArrowArrayStream* made, ArrowArrayStream* out,
                                          AdbcError* error) {
    OwnedArrowStream inner(made);
    if (!built) return report(error, built.error());
    hand_out(std::move(inner), {}, out);
    return ADBC_STATUS_OK;
}

// released_ is set first, so ready() refuses new work from here on. The list is swapped out under
// the lock, and each guard is closed after the lock is dropped. database_ is reset last, which
// drops this connection's share.
void Connection::release() noexcept {
    released_ = true;
    std::vector<std::weak_ptr<ResultGuard>> results;
    {
        std::lock_guard lock(mutex_);
        results.swap(results_);
    }
    for (const std::weak_ptr<ResultGuard>& weak : results) {
        if (auto guard = weak.lock()) guard->close("la conexion ya se libero");
    }
    database_.reset();
}

}  // namespace kestrune::adbc
