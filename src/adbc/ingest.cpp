#include "adbc/ingest.h"

#include <adbc.h>
#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "adbc/arrow_build.h"
#include "adbc/database.h"
#include "adbc/driver_error.h"
#include "base/quoted.h"
#include "bulk/bulk_operations.h"
#include "columnar/arrow_input_types.h"
#include "engine/operations.h"
#include "tablesync/sql_names.h"

namespace kestrune::adbc {

namespace {

// Db2 for i keeps at most this many bytes in a row outside LOBs, and no
// VARCHAR or VARBINARY is longer than the second.
constexpr uint32_t kRowBytes = 32766;
constexpr uint32_t kMaxVaryingBytes = 32740;

std::string field_name(const ArrowSchema& field) { return field.name != nullptr ? field.name : ""; }

EngineError refused_type(const ArrowSchema& field, std::string_view why) {
    return EngineError::parameter("ingest: la columna " + quoted(field_name(field)) + " " + std::string(why));
}

// The column the shared table of Arrow input types makes for a field.
Result<CreatedColumn> shape_of(const ArrowSchema& field) {
    std::optional<ArrowInputType> type = arrow_input_type(field);
    if (!type) {
        const ArrowSchema* value = field.dictionary != nullptr ? field.dictionary : &field;
        return refused_type(field, std::string("es de un tipo de Arrow que no se crea como columna: ") +
                                       (value->format != nullptr ? value->format : "?"));
    }
    CreatedColumn created = created_column(*type);
    if (!created.refusal.empty()) return refused_type(field, created.refusal);
    return created;
}

}  // namespace

std::optional<IngestMode> ingest_mode_of(std::string_view value) noexcept {
    if (value == ADBC_INGEST_OPTION_MODE_CREATE) return IngestMode::Create;
    if (value == ADBC_INGEST_OPTION_MODE_APPEND) return IngestMode::Append;
    if (value == ADBC_INGEST_OPTION_MODE_REPLACE) return IngestMode::Replace;
    if (value == ADBC_INGEST_OPTION_MODE_CREATE_APPEND) return IngestMode::CreateAppend;
    return std::nullopt;
}

Result<std::string> column_type_of(const ArrowSchema& field, uint32_t text_bytes) {
    Result<CreatedColumn> shape = shape_of(field);
    if (!shape) return std::move(shape).error();
    if (!shape->type.empty()) return shape->type;
    return std::string(shape->binary ? "VARBINARY(" : "VARCHAR(") + std::to_string(text_bytes) + ")";
}

Result<std::string> create_table_statement(std::string_view table, const ArrowSchema& schema,
                                           const std::vector<std::size_t>& columns) {
    if (columns.empty()) return EngineError::parameter("ingest: el origen no tiene columnas que escribir");
    uint32_t fixed = 0;
    uint32_t varying = 0;
    for (std::size_t c : columns) {
        Result<CreatedColumn> shape = shape_of(*schema.children[c]);
        if (!shape) return std::move(shape).error();
        fixed += shape->row_bytes;
        if (shape->type.empty()) ++varying;
    }
    uint32_t share = kMaxVaryingBytes;
    if (varying != 0) {
        const uint32_t room = fixed < kRowBytes ? kRowBytes - fixed : 0;
        share = std::clamp<uint32_t>(room / varying, 1, kMaxVaryingBytes);
    }
    std::string sql = "CREATE TABLE " + std::string(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ArrowSchema& field = *schema.children[columns[i]];
        Result<std::string> type = column_type_of(field, share);
        if (!type) return std::move(type).error();
        if (i != 0) sql += ", ";
        sql += quote_identifier(field_name(field)) + " " + *type;
    }
    sql += ")";
    return sql;
}

namespace {

std::string insert_statement(std::string_view table, const std::vector<std::string>& names,
                             const std::vector<std::size_t>& columns) {
    std::string sql = "INSERT INTO " + std::string(table) + " (";
    std::string markers;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            sql += ",";
            markers += ",";
        }
        sql += quote_identifier(names[columns[i]]);
        markers += "?";
    }
    return sql + ") VALUES (" + markers + ")";
}

// Whether a failed statement says the table is missing, or there already.
bool reports(const EngineError& error, AdbcStatusCode code) { return status_of(error) == code; }

Result<int64_t> execute(const Database& database, std::string sql) {
    return database.run(engine_execute(database.core(), std::move(sql), {}));
}

}  // namespace

Result<int64_t> run_ingest(const Database& database, const IngestTarget& target, OwnedArrowStream stream,
                           uint64_t batch_size) {
    const std::string table =
        target.db_schema ? quote_table(*target.db_schema, target.table) : quote_identifier(target.table);
    SchemaOwner schema;
    {
        ArrowArrayStream* s = stream.get();
        if (int code = s->get_schema(s, schema.get())) {
            const char* text = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
            return EngineError::parameter(std::string("ingest: el origen de Arrow no da su esquema: ") +
                                          (text != nullptr ? text : std::strerror(code)));
        }
    }
    Result<std::unique_ptr<ColumnarRows>> rows = ColumnarRows::open(std::move(stream), "ingest");
    if (!rows) return std::move(rows).error();
    const std::vector<std::size_t> columns = (*rows)->data_columns();
    if (Status typed = (*rows)->select(columns); !typed) return std::move(typed).error();

    if (target.mode != IngestMode::Append) {
        Result<std::string> create = create_table_statement(table, *schema.get(), columns);
        if (!create) return std::move(create).error();
        if (target.mode == IngestMode::Replace) {
            Result<int64_t> dropped = execute(database, "DROP TABLE " + table);
            if (!dropped && !reports(dropped.error(), ADBC_STATUS_NOT_FOUND))
                return std::move(dropped).error();
        }
        Result<int64_t> created = execute(database, std::move(create).value());
        if (!created && !(target.mode == IngestMode::CreateAppend &&
                          reports(created.error(), ADBC_STATUS_ALREADY_EXISTS)))
            return std::move(created).error();
    }
    const EngineOptions& options = database.options();
    std::string insert = insert_statement(table, (*rows)->names(), columns);
    Result<BulkReport> written = database.run(engine_executebatch_source(
        std::move(insert), std::move(rows).value(), database.core(), batch_size, options.max_workers, 0));
    if (!written) return std::move(written).error();
    return written->rows_affected;
}

}  // namespace kestrune::adbc
