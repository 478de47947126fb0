/*
 * Writes an Arrow stream into a table with ADBC bulk ingest semantics. run_ingest reads the schema
 * and, for every mode except Append, reads the whole stream ahead to measure the longest string
 * and binary values, then replays the batches as a new stream. It drops or creates the table as
 * the mode requires, using create_table_statement, which sizes varying columns through
 * size_varying so that the row fits the server's limit. The rows then go through one parameterised
 * INSERT in batches. Helpers also parse and print the ingest mode and the per-column type option.
 */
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
#include "arrow_read/arrow_c_stream.h"
#include "arrow_write/arrow_input_types.h"
#include "base/quoted.h"
#include "base/unicode_text.h"
#include "bulk/bulk_operations.h"
#include "core/sql_identifier.h"
#include "engine/operations.h"

namespace kestrune::adbc {

namespace {

// Db2 for i keeps at most this many bytes in a row outside LOBs, and no
// VARCHAR or VARBINARY is longer than the second.
constexpr uint64_t kRowBytes = 32766;
constexpr uint64_t kMaxVaryingBytes = 32740;
// What a LOB column takes of the row (its descriptor), and the least length a
// varying column is given, so that a later append has room.
constexpr uint64_t kLobRowBytes = 32;
// A varying column asks for twice its longest value, but at least this much and at most
// kMaxVaryingBytes. For example, a need of 10 wants 64, and a need of 20000 wants 32740.
constexpr uint64_t kSpareBytes = 64;

// A field with no name is treated as having the empty name.
std::string field_name(const ArrowSchema& field) { return field.name != nullptr ? field.name : ""; }

EngineError refused_type(const ArrowSchema& field, std::string_view why) {
    return EngineError::parameter("ingest: la columna " + quoted(field_name(field)) + " " + std::string(why));
}

// The column the shared table of Arrow input types makes for a field.
Result<CreatedColumn> shape_of(const ArrowSchema& field) {
    std::optional<ArrowInputType> type = arrow_input_type(field);
    if (!type) {
        // When the field is dictionary-encoded, the error names the format of its value type, or
        // "?" when that format is missing.
        const ArrowSchema* value = field.dictionary != nullptr ? field.dictionary : &field;
        return refused_type(field, std::string("es de un tipo de Arrow que no se crea como columna: ") +
                                       (value->format != nullptr ? value->format : "?"));
    }
    CreatedColumn created = created_column(*type);
    // A type that has a known mapping may still be refused, with a reason given by created_column.
    if (!created.refusal.empty()) return refused_type(field, created.refusal);
    return created;
}

}  // namespace

namespace {

struct ModeName {
    IngestMode mode;
    std::string_view name;
};

// One table serves both directions: option value to mode, and mode to option value.
constexpr ModeName kModeNames[] = {
    {IngestMode::Create, ADBC_INGEST_OPTION_MODE_CREATE},
    {IngestMode::Append, ADBC_INGEST_OPTION_MODE_APPEND},
    {IngestMode::Replace, ADBC_INGEST_OPTION_MODE_REPLACE},
    {IngestMode::CreateAppend, ADBC_INGEST_OPTION_MODE_CREATE_APPEND},
};

}  // namespace

// The match is exact and case-sensitive; an unknown value gives nullopt.
std::optional<IngestMode> ingest_mode_of(std::string_view value) noexcept {
    for (const ModeName& each : kModeNames) {
        if (each.name == value) return each.mode;
    }
    return std::nullopt;
}

std::string_view ingest_mode_name(IngestMode mode) noexcept {
    for (const ModeName& each : kModeNames) {
        if (each.mode == mode) return each.name;
    }
    // A mode that is not in the table prints as the create option value.
    return ADBC_INGEST_OPTION_MODE_CREATE;
}

// Splits on ';', trims each entry and skips empty entries, then splits each entry at its first
// '='. For example, "A = INT; ;C=DECIMAL(5,2)" gives (A, INT) and (C, DECIMAL(5,2)). An entry that
// lacks '=', a name or a type fails the whole parse. Duplicate names are kept as they come.
Result<ColumnTypes> parse_column_types(std::string_view text) {
    ColumnTypes types;
    while (!text.empty()) {
        const std::size_t end = text.find(';');
        const std::string_view entry = trim_white_space(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (entry.empty()) continue;
        const std::size_t equals = entry.find('=');
        const std::string_view name =
            trim_white_space(equals == std::string_view::npos ? entry : entry.substr(0, equals));
        const std::string_view type = equals == std::string_view::npos
                                          ? std::string_view()
                                          : trim_white_space(entry.substr(equals + 1));
        if (name.empty() || type.empty())
            return EngineError::parameter(
                "ingest: kestrune.ingest_column_types toma entradas NOMBRE=TIPO separadas por ';', no " +
                quoted(entry));
        types.emplace_back(std::string(name), std::string(type));
    }
    return types;
}

// Joins the entries back as NAME=TYPE separated by ';'. Empty entries and white space that the
// parse dropped do not come back.
std::string column_types_text(const ColumnTypes& types) {
    std::string text;
    for (const auto& [name, type] : types) {
        if (!text.empty()) text += ';';
        text.append(name).append("=").append(type);
    }
    return text;
}

namespace {

// A varying column's place in the row and its length.
struct Varying {
    // This is an index into create_table_statement's `columns` and `types`, not a schema child
    // index.
    std::size_t at = 0;  // in `columns`
    // Because need is at least 1, an empty or all-null column still gets a length of at least 1.
    uint64_t need = 1;   // its longest value (at least 1)
    uint64_t want = 0;   // with room to spare
    // This is the length chosen for the column, which is meaningful only when lob is false.
    uint64_t length = 0;
    bool lob = false;
};

// The lengths of the varying columns within `room` bytes: every column its
// need where they fit together (the longest made LOBs until they do), then
// what is left shared out towards each column's want, the smallest wants
// met first.
void size_varying(std::vector<Varying>& varying, uint64_t room) {
    std::vector<Varying*> by_need;
    for (Varying& v : varying) by_need.push_back(&v);
    // Sorting by descending need lets the loop below make the longest columns LOBs first and stop
    // at the first one that fits.
    std::sort(by_need.begin(), by_need.end(),
              [](const Varying* a, const Varying* b) { return a->need > b->need; });
    uint64_t needed = 0;
    for (const Varying* v : by_need) needed += v->need;
    // Longest first: a value past a VARCHAR's limit, then whatever keeps the rest from fitting.
    for (Varying* v : by_need) {
        // Each column that becomes a LOB takes its need out of the total but still takes 32 bytes
        // of room, with room floored at 0. For example, with room 1000 and needs 900, 300 and 50:
        // 1250 > 1000, so 900 becomes a LOB, which leaves 350 needed and 968 of room, and the loop
        // stops at 300.
        if (v->need <= kMaxVaryingBytes && needed <= room) break;
        v->lob = true;
        needed -= v->need;
        room -= std::min(room, kLobRowBytes);
    }
    std::vector<Varying*> open;
    uint64_t left = room;
    for (Varying& v : varying) {
        if (v.lob) continue;
        v.length = v.need;
        // Every column that stays varying gets its need first; left is floored at 0, so the spare
        // shares below can be 0.
        left = left > v.need ? left - v.need : 0;
        open.push_back(&v);
    }
    std::sort(open.begin(), open.end(),
              [](const Varying* a, const Varying* b) { return a->want - a->need < b->want - b->need; });
    // Each open column, in order of least slack first, takes at most an even share of what is
    // left, and anything it leaves unused goes to the columns after it. In the example, 618 is
    // left; the slack of 50 takes 50 (its share is 309), then the slack of 300 takes all 300 from
    // the 568 that remain, giving lengths 100 and 600.
    for (std::size_t i = 0; i < open.size(); ++i) {
        const uint64_t share = left / (open.size() - i);
        const uint64_t extra = std::min(open[i]->want - open[i]->need, share);
        open[i]->length += extra;
        left -= extra;
    }
}

}  // namespace

Result<std::string> create_table_statement(std::string_view table, const ArrowSchema& schema,
                                           const std::vector<std::size_t>& columns,
                                           const LongestValues& longest, const ColumnTypes& given) {
    if (columns.empty()) return EngineError::parameter("ingest: el origen no tiene columnas que escribir");
    // Every type given by name must match a column that is actually written, compared exactly;
    // otherwise the statement is refused before anything runs.
    for (const auto& [name, type] : given) {
        bool found = false;
        for (std::size_t c : columns) found = found || field_name(*schema.children[c]) == name;
        if (!found)
            return EngineError::parameter(
                "ingest: kestrune.ingest_column_types nombra una columna que el origen "
                "no tiene: " +
                quoted(name));
    }
    // If a name is given twice, the first entry is used.
    const auto given_type = [&given](const std::string& name) -> const std::string* {
        for (const auto& [n, type] : given)
            if (n == name) return &type;
        return nullptr;
    };
    std::vector<std::string> types(columns.size());
    std::vector<bool> binary(columns.size());
    std::vector<Varying> varying;
    uint64_t fixed = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ArrowSchema& field = *schema.children[columns[i]];
        Result<CreatedColumn> shape = shape_of(field);
        // Each column is checked through shape_of even when it has a given type, so an Arrow type
        // that cannot be written is refused either way.
        if (!shape) return std::move(shape).error();
        if (const std::string* type = given_type(field_name(field))) {
            types[i] = *type;  // what a given type takes of the row is the server's to judge
            continue;
        }
        // A fixed column's share of the row is subtracted before the varying columns are sized; a
        // column with a given type takes no room in this count.
        fixed += shape->row_bytes;
        if (!shape->type.empty()) {
            types[i] = shape->type;
            continue;
        }
        binary[i] = shape->binary;
        // longest is indexed by schema child, so the index here is columns[i], not i.
        const uint64_t need = std::max<uint64_t>(longest[columns[i]], 1);
        varying.push_back(Varying{i, need, std::clamp<uint64_t>(2 * need, kSpareBytes, kMaxVaryingBytes)});
    }
    // When the fixed columns alone reach the limit, the room is 0, and every varying column then
    // becomes a LOB.
    size_varying(varying, fixed < kRowBytes ? kRowBytes - fixed : 0);
    for (const Varying& v : varying) {
        if (v.lob)
            types[v.at] = binary[v.at] ? "BLOB(1G)" : "CLOB(1G)";
        else
            types[v.at] =
                std::string(binary[v.at] ? "VARBINARY(" : "VARCHAR(") + std::to_string(v.length) + ")";
    }
    // `table` arrives already quoted by the caller; the column names are quoted here.
    std::string sql = "CREATE TABLE " + std::string(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) sql += ", ";
        sql += quote_identifier(field_name(*schema.children[columns[i]])) + " " + types[i];
    }
    sql += ")";
    return sql;
}

namespace {

// `names` is indexed by schema child. The statement has one "?" marker for each written column, so
// two columns give "(A,B) VALUES (?,?)", with the names as quote_identifier renders them.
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

// Runs one statement through the database's run_call, giving back its affected-row count or its
// error.
Result<int64_t> execute(const Database& database, std::string sql) {
    return database.run_call(
        "ingest", [&](CoreHandle core) { return engine_execute(std::move(core), std::move(sql), {}); });
}

}  // namespace

namespace {

// The source read whole before the table is made: its batches, kept to be
// written afterwards, and the longest value of each varying column.
struct ReadAhead {
    std::vector<std::unique_ptr<OwnedArrowArray>> batches;
    LongestValues longest;
};

// Only string and binary kinds have a length that matters here; every other type gives 0. Nulls
// are skipped, and the length is counted in bytes.
uint64_t longest_value(const ArrowArrayView& column) {
    const ArrowArrayView* values = column.dictionary != nullptr ? column.dictionary : &column;
    switch (values->storage_type) {
        case NANOARROW_TYPE_STRING:
        case NANOARROW_TYPE_LARGE_STRING:
        case NANOARROW_TYPE_STRING_VIEW:
        case NANOARROW_TYPE_BINARY:
        case NANOARROW_TYPE_LARGE_BINARY:
        case NANOARROW_TYPE_BINARY_VIEW:
        case NANOARROW_TYPE_FIXED_SIZE_BINARY:
            break;
        default:
            return 0;
    }
    // A dictionary's longest value, used or not: a little room at most.
    uint64_t longest = 0;
    for (int64_t row = 0; row < values->length; ++row) {
        if (ArrowArrayViewIsNull(values, row)) continue;
        longest =
            std::max(longest, static_cast<uint64_t>(ArrowArrayViewGetBytesUnsafe(values, row).size_bytes));
    }
    return longest;
}

Result<ReadAhead> read_ahead(ArrowArrayStream* stream, const ArrowSchema& schema) {
    ReadAhead read;
    // One slot per schema child, so the result can be indexed by the schema child index later on.
    read.longest.assign(static_cast<std::size_t>(schema.n_children), 0);
    ArrowArrayView view;
    ArrowError error{};
    if (ArrowArrayViewInitFromSchema(&view, &schema, &error) != NANOARROW_OK)
        return EngineError::parameter(
            std::string("ingest: el esquema del origen de Arrow no se puede leer: ") + error.message);
    // The view is reset on every return path, including the early error returns in the loop below.
    const std::unique_ptr<ArrowArrayView, void (*)(ArrowArrayView*)> reset(&view, &ArrowArrayViewReset);
    for (;;) {
        auto batch = std::make_unique<OwnedArrowArray>();
        if (int code = stream->get_next(stream, batch->get()); code != 0) {
            (*batch)->release = nullptr;
            // The source's own EngineError is passed on whole; otherwise its last-error text is
            // used, or the text for the errno code when that text is missing or empty.
            if (const EngineError* own = own_stream_error(stream)) return *own;
            const char* text = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
            return EngineError::interface(std::string("ingest: el origen de Arrow fallo: ") +
                                          (text != nullptr && *text != '\0' ? text : std::strerror(code)));
        }
        // A released array is the end-of-stream mark.
        if ((*batch)->release == nullptr) break;
        // Each batch is checked against the schema before it is measured, so a malformed batch
        // stops the ingest before any table is touched.
        if (view_source_batch(&view, batch->get(), &error) != NANOARROW_OK)
            return EngineError::interface(std::string("ingest: el origen de Arrow dio un lote invalido: ") +
                                          error.message);
        for (int64_t c = 0; c < view.n_children; ++c)
            read.longest[c] = std::max(read.longest[c], longest_value(*view.children[c]));
        read.batches.push_back(std::move(batch));
    }
    return read;
}

// The batches read ahead as a stream again, of a copy of `schema`.
Result<OwnedArrowStream> replay(const ArrowSchema& schema,
                                std::vector<std::unique_ptr<OwnedArrowArray>>& batches) {
    OwnedArrowSchema copy;
    // The replay stream owns its schema, so it gets a deep copy, and the caller's schema stays
    // valid.
    if (ArrowSchemaDeepCopy(&schema, copy.get()) != NANOARROW_OK)
        return EngineError::interface("ingest: no se pudo copiar el esquema del origen");
    ArrowArrayStream stream{};
    if (ArrowBasicArrayStreamInit(&stream, copy.get(), static_cast<int64_t>(batches.size())) != NANOARROW_OK)
        return EngineError::interface("ingest: no se pudo guardar el origen");
    // Without this line, the OwnedArrowSchema destructor would free the schema that the stream now
    // owns.
    copy->release = nullptr;  // the stream owns it now
    for (std::size_t i = 0; i < batches.size(); ++i) {
        ArrowArray array;
        // Each batch moves into its slot in order, so the replay yields the batches exactly as
        // they were read.
        batches[i]->move_to(&array);
        ArrowBasicArrayStreamSetArray(&stream, static_cast<int64_t>(i), &array);
    }
    return OwnedArrowStream(&stream);
}

}  // namespace

Result<int64_t> run_ingest(const Database& database, const IngestTarget& target, OwnedArrowStream stream,
                           uint64_t batch_size) {
    // With a db_schema the name is qualified; otherwise the table name alone is quoted.
    const std::string table =
        target.db_schema ? quote_table(*target.db_schema, target.table) : quote_identifier(target.table);
    OwnedArrowSchema schema;
    {
        ArrowArrayStream* s = stream.get();
        // The schema is read first, because both the sizing and the column list depend on it.
        if (int code = s->get_schema(s, schema.get())) {
            const char* text = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
            return EngineError::parameter(std::string("ingest: el origen de Arrow no da su esquema: ") +
                                          (text != nullptr ? text : std::strerror(code)));
        }
    }
    // A table to create is sized from the data, read whole first; an append
    // writes into the table's own columns as they come.
    LongestValues longest(static_cast<std::size_t>(schema->n_children), 0);
    if (target.mode != IngestMode::Append) {
        Result<ReadAhead> read = read_ahead(stream.get(), *schema.get());
        if (!read) return std::move(read).error();
        Result<OwnedArrowStream> again = replay(*schema.get(), read->batches);
        if (!again) return std::move(again).error();
        // From here on, rows come from the replayed batches; the original source has been read to
        // its end.
        stream = std::move(again).value();
        longest = std::move(read->longest);
    }
    Result<std::unique_ptr<ColumnarRows>> rows = ColumnarRows::open(std::move(stream), "ingest");
    if (!rows) return std::move(rows).error();
    const std::vector<std::size_t> columns = (*rows)->data_columns();
    // Only the data columns are selected for writing, and the same list drives the CREATE and the
    // INSERT.
    if (Status typed = (*rows)->select(columns); !typed) return std::move(typed).error();

    if (target.mode != IngestMode::Append) {
        // The CREATE statement is built before any DROP, so a bad column type option or an
        // unusable column fails while an existing table is still intact.
        Result<std::string> create =
            create_table_statement(table, *schema.get(), columns, longest, target.column_types);
        if (!create) return std::move(create).error();
        if (target.mode == IngestMode::Replace) {
            Result<int64_t> dropped = execute(database, "DROP TABLE " + table);
            // Replace on a table that does not exist yet simply creates it.
            if (!dropped && !reports(dropped.error(), ADBC_STATUS_NOT_FOUND))
                return std::move(dropped).error();
        }
        Result<int64_t> created = execute(database, std::move(create).value());
        // Only CreateAppend accepts a table that is already there; Create fails in that case.
        if (!created && !(target.mode == IngestMode::CreateAppend &&
                          reports(created.error(), ADBC_STATUS_ALREADY_EXISTS)))
            return std::move(created).error();
    }
    const EngineOptions& options = database.options();
    // The INSERT is built before the lambda takes `rows`, since the names are read from it.
    std::string insert = insert_statement(table, (*rows)->names(), columns);
    Result<BulkReport> written = database.run_call("ingest", [&](CoreHandle core) {
        return engine_executebatch_source(std::move(insert), std::move(rows).value(), std::move(core),
                                          batch_size, options.max_workers, 0);
    });
    if (!written) return std::move(written).error();
    // The result is the count of rows written, as reported by the batch execution.
    return written->rows_affected;
}

}  // namespace kestrune::adbc
