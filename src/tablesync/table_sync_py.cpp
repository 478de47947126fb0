// TableSync: MERGE/upsert of Python records into a table of the destination
// engine, and the transfer of a query's rows from the source engine. Both
// methods convert everything on the caller's thread, so argument and record
// errors raise from the call; the writing runs without Python.
#include "tablesync/table_sync_py.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_read/arrow_c_stream.h"
#include "arrow_write/arrow_input_py.h"
#include "base/joined_text.h"
#include "bridge/bridge_py.h"
#include "engine/call_limit_py.h"
#include "engine/db2i_engine_py.h"
#include "engine/engine_face_py.h"
#include "engine/progress_py.h"
#include "engine/wait_unlocked_py.h"
#include "exceptions/exceptions_py.h"
#include "tablesync/merge_operation.h"
#include "tablesync/merge_report_py.h"
#include "tablesync/records_py.h"
#include "tablesync/sql_names.h"
#include "tablesync/transfer.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead so the class cell can name the builder defined near the end of the file.
PyResult<Ref> build_type();
}  // namespace

ClassCell table_sync_class{"TableSync", &build_type};

// Wraps the value in a new instance of table_sync_class, whose type comes from build_type.
PyResult<Ref> new_table_sync_object(TableSync value) {
    return new_instance(table_sync_class, std::move(value));
}

namespace {

// Db2iEngine.table_sync takes one argument, source, and none of its arguments are required.
const Signature kDb2iEngineTableSync{"Db2iEngine.table_sync()", {"source"}, 0};

// Fails unless object is an instance of the TableSync type; the result shares the held value.
PyResult<Shared<TableSync>> borrow_table_sync(PyObject* object) {
    return borrow_shared<TableSync>(object, table_sync_class);
}

// The report becomes its object under the interpreter lock.
PyResult<Ref> report_to_python(MergeReport& report) { return new_merge_report_object(std::move(report)); }

// absent or None: no key (ask the catalog); a plain str is refused.
PyResult<std::optional<std::vector<std::string>>> extract_primary_key(const Args& args, std::size_t index) {
    return args.to_optional<std::vector<std::string>>(index);
}

// merge's arguments but the records, converted first.
struct MergeArgs {
    std::string schema;
    std::string table;
    std::optional<std::vector<std::string>> key;
    // Defaults to the TableSync's merge_max_workers when the argument is absent.
    uint64_t max_workers = 1;
    CallLimit limit;
    SharedProgress progress;
};

// The limit of a call of `me`: a blocking form's as any blocking call's
// (no task awaits it), an awaitable one's with the engine's cancel_statements.
// The destination engine's listeners, while it lives, hear of the call.
PyResult<CallLimit> table_sync_limit(const TableSync& me, const Args& args, std::size_t index,
                                     const char* method, bool blocking) {
    PyResult<CallLimit> limit = blocking ? blocking_call_limit_argument(args, index, method, std::nullopt)
                                         : call_limit_argument(args, index, method, me.cancel_statements);
    // The weak listeners are locked on each call; once the destination engine is gone, the limit
    // is returned without a trace.
    if (std::shared_ptr<const CallListeners> listeners = me.listeners.lock())
        return with_trace(*listeners, std::move(limit), method);
    return limit;
}

// Positions follow kMerge: 0 schema, 1 table, 3 primary_key, 4 max_workers, 5 timeout, 6 progress.
// Records at 2 are left to the caller. Each conversion returns at its first error, so a bad schema
// is reported before a bad key.
PyResult<MergeArgs> merge_arguments(const TableSync& me, const Args& args, const char* method,
                                    bool blocking) {
    auto schema = args.to<std::string>(0);
    if (!schema) return std::move(schema).error();
    auto table = args.to<std::string>(1);
    if (!table) return std::move(table).error();
    auto key = extract_primary_key(args, 3);
    if (!key) return std::move(key).error();
    auto max_workers = args.to_or<uint64_t>(4, me.merge_max_workers);
    if (!max_workers) return std::move(max_workers).error();
    auto limit = table_sync_limit(me, args, 5, method, blocking);
    if (!limit) return std::move(limit).error();
    auto progress = progress_argument(args, 6, !blocking);
    if (!progress) return std::move(progress).error();
    CallLimit bound = progress_limit(std::move(limit).value(), *progress, method);
    return MergeArgs{std::move(schema).value(), std::move(table).value(),
                     std::move(key).value(),    *max_workers,
                     std::move(bound),          std::move(progress).value()};
}

// The merge body with its inputs converted: schema, table, the key, the
// worker count, then the records, all before anything is written.
PyResult<asio::awaitable<Result<MergeReport>>> prepare_merge(const TableSync& me, MergeArgs merge,
                                                             PyObject* records_argument) {
    // Records are converted before dest is chosen, so a bad record raises before any connection is
    // taken.
    auto records = records_to_rows(records_argument);
    if (!records) return std::move(records).error();
    // The total is the row count, which is known only once every record is converted.
    if (merge.progress) merge.progress->count()->set_total(records->rows.size());
    // The limit picks the core first and progress_core then wraps it, so the merge writes through
    // the wrapped core.
    CoreHandle dest = progress_core(merge.limit.core_for(me.dest), merge.progress);
    return bounded(tablesync_merge(std::move(dest), std::move(merge.schema), std::move(merge.table),
                                   std::move(records).value(), std::move(merge.key), me.merge_chunk_size,
                                   merge.max_workers),
                   std::move(merge.limit));
}

// The merge body over Arrow columns: the input taken (where the caller
// said), read without Python, its columns matched to the table's by name.
asio::awaitable<PyResult<MergeReport>> merge_arrow(ColumnarInput input, CoreHandle dest, MergeArgs merge,
                                                   uint64_t merge_chunk_size) {
    // Errors from take are already Python errors and pass through as they are; the engine errors
    // below go through to_python_exception.
    auto take = std::move(input).take();
    PyResult<OwnedArrowStream> stream = co_await std::move(take);
    if (!stream) co_return std::move(stream).error();
    // A stream of the destination engine keeps one of its connections meanwhile.
    const uint64_t held = pipe_stream_holder(stream->get()) == dest.get() ? 1 : 0;
    // The "merge()" text labels the errors open reports.
    Result<std::unique_ptr<ColumnarRows>> rows = ColumnarRows::open(std::move(stream).value(), "merge()");
    if (!rows) co_return to_python_exception(std::move(rows).error());
    auto write =
        tablesync_merge_arrow(progress_core(merge.limit.core_for(dest), merge.progress),
                              std::move(merge.schema), std::move(merge.table), std::move(rows).value(),
                              std::move(merge.key), merge_chunk_size, merge.max_workers, held);
    Result<MergeReport> report = co_await std::move(write);
    if (!report) co_return to_python_exception(std::move(report).error());
    co_return std::move(report).value();
}

// The transfer body with its inputs converted; `method` names the method in
// the message about a missing source ("transfer", "transfer_sync"); `blocking`
// for the blocking form.
PyResult<asio::awaitable<Result<MergeReport>>> prepare_transfer(const TableSync& me, const Args& args,
                                                                const char* method, bool blocking,
                                                                const SharedProgress& progress) {
    // The limit is built first and then rebound through progress_limit, so the trace and the
    // progress are both attached before any name is converted.
    auto limit = table_sync_limit(me, args, 6, method, blocking);
    if (!limit) return std::move(limit).error();
    limit = progress_limit(std::move(limit).value(), progress, method);
    // Holds source_schema, source_table, dest_schema and dest_table in that order; all four must
    // convert to str.
    std::string names[4];
    for (std::size_t i = 0; i < 4; ++i) {
        auto name = args.to<std::string>(i);
        if (!name) return std::move(name).error();
        names[i] = std::move(name).value();
    }
    auto select_sql = args.to_optional<std::string>(4);
    if (!select_sql) return std::move(select_sql).error();
    auto key = extract_primary_key(args, 5);
    if (!key) return std::move(key).error();
    // The source is checked only after every argument has converted, so argument errors come first
    // even when there is no source engine.
    if (!me.source) {
        return to_python_exception(EngineError::interface(
            std::string(method) + "() requiere que table_sync(source=...) se cree con un engine origen"));
    }
    std::string select;
    if (*select_sql) {
        // A given select_sql is used as it is, with no identifier check; the two source names then
        // go unused in the statement.
        select = std::move(**select_sql);
    } else {
        // Written into the statement unquoted: only names that cannot change
        // what the statement does.
        auto text = to_py_result(default_transfer_select(names[0], names[1]));
        if (!text) return std::move(text).error();
        select = std::move(text).value();
    }
    // The record names the query the rows come from.
    limit->note_statement(select);
    // Both cores are taken through the one limit, and only dest is wrapped for progress.
    CoreHandle source = limit->core_for(me.source);
    CoreHandle dest = progress_core(limit->core_for(me.dest), progress);
    // Only the destination names and the key go on to tablesync_transfer. Transfer has no
    // max_workers argument, so the TableSync's merge_max_workers is always used.
    return bounded(tablesync_transfer(std::move(source), std::move(dest), std::move(select),
                                      std::move(names[2]), std::move(names[3]), me.merge_chunk_size,
                                      me.merge_max_workers, std::move(key).value()),
                   std::move(limit).value());
}

// An awaitable call's body started on the bridge, reporting to `progress`
// when there is one.
template <class Body>
PyResult<Ref> start_reported(Body body, const SharedProgress& progress) {
    // Without progress the body starts as it is; with progress, reported wraps it first. Either
    // way report_to_python turns the result into a MergeReport object.
    if (!progress) return start_operation(std::move(body), &report_to_python);
    return start_operation(reported(std::move(body), progress), &report_to_python);
}

// The blocking forms run only on a TableSync made by BlockingEngine.table_sync,
// waiting on that engine's runtime with the interpreter lock released.
PyResult<Ref> wait_for_report(const TableSync& me, PyResult<asio::awaitable<Result<MergeReport>>> body,
                              const char* method, const SharedProgress& progress) {
    if (!body) return std::move(body).error();
    // The body was converted before this check, so on a TableSync without a runtime, argument
    // errors still raise before this InterfaceError.
    if (!me.runtime) {
        return to_python_exception(EngineError::interface(
            std::string(method) + " solo esta disponible via BlockingEngine.table_sync()"));
    }
    // The local copy holds its own reference to the runtime for the whole wait.
    RuntimeHandle runtime = me.runtime;
    // Lives until the function returns, covering the wait and the conversion of the report.
    ProgressScope reporting(progress.get());
    PyResult<MergeReport> report = wait_unlocked(*runtime, std::move(body).value());
    if (!report) return std::move(report).error();
    return report_to_python(report.value());
}

// Positions 0 to 3 are schema, table, records and primary_key, the first three required.
// max_workers, timeout and progress follow at 4, 5 and 6, the positions merge_arguments reads.
const Signature kMerge{"TableSync.merge()",
                       {"schema", "table", "records", "primary_key"},
                       3,
                       {{"max_workers", false}, {"timeout", false}, {"progress", false}}};
// Same layout as kMerge; only the name shown in messages differs.
const Signature kMergeSync{"TableSync.merge_sync()",
                           {"schema", "table", "records", "primary_key"},
                           3,
                           {{"max_workers", false}, {"timeout", false}, {"progress", false}}};

PyResult<Ref> table_sync_merge(PyObject* self, const Args& args) {
    auto me = borrow_table_sync(self);
    if (!me) return std::move(me).error();
    auto merge = merge_arguments(**me, args, "merge", false);
    if (!merge) return std::move(merge).error();
    // An object that speaks the Arrow stream protocol takes the Arrow path; anything else is read
    // as dicts by prepare_merge.
    auto arrow = speaks_arrow_stream(args.get(2));
    if (!arrow) return std::move(arrow).error();
    if (*arrow) {
        // __arrow_c_stream__ is called off the event loop's thread.
        CallLimit limit = merge->limit;
        SharedProgress progress = merge->progress;
        // No record or stream is read here; every Arrow error, including the stream's own, comes
        // from the awaitable.
        return start_reported(bounded(merge_arrow(ColumnarInput::later(args.get(2)), (*me)->dest,
                                                  std::move(merge).value(), (*me)->merge_chunk_size),
                                      std::move(limit)),
                              progress);
    }
    SharedProgress progress = merge->progress;
    // prepare_merge consumes merge, which is why progress was copied out just above.
    auto body = prepare_merge(**me, std::move(merge).value(), args.get(2));
    if (!body) return std::move(body).error();
    return start_reported(std::move(body).value(), progress);
}

PyResult<Ref> table_sync_merge_sync(PyObject* self, const Args& args) {
    auto me = borrow_table_sync(self);
    if (!me) return std::move(me).error();
    auto merge = merge_arguments(**me, args, "merge_sync", true);
    if (!merge) return std::move(merge).error();
    auto arrow = speaks_arrow_stream(args.get(2));
    if (!arrow) return std::move(arrow).error();
    // Dicts go through the same prepare_merge and wait_for_report as the awaitable form; the Arrow
    // path below repeats wait_for_report's runtime check by hand.
    SharedProgress progress = merge->progress;
    if (!*arrow)
        return wait_for_report(**me, prepare_merge(**me, std::move(merge).value(), args.get(2)), "merge_sync",
                               progress);
    // The runtime is checked before ColumnarInput::now, so without a runtime the input is never
    // taken.
    if (!(*me)->runtime) {
        return to_python_exception(
            EngineError::interface("merge_sync solo esta disponible via BlockingEngine.table_sync()"));
    }
    // Unlike the awaitable form, the input is taken here, while this thread still holds the
    // interpreter lock.
    auto input = ColumnarInput::now(args.get(2));
    if (!input) return std::move(input).error();
    RuntimeHandle runtime = (*me)->runtime;
    CallLimit limit = merge->limit;
    ProgressScope reporting(progress.get());
    // The same merge_arrow body as the awaitable form, bounded by the limit and waited on with the
    // lock released.
    PyResult<MergeReport> report =
        wait_unlocked(*runtime, bounded(merge_arrow(std::move(input).value(), (*me)->dest,
                                                    std::move(merge).value(), (*me)->merge_chunk_size),
                                        std::move(limit)));
    // report_to_python moves the report into a new MergeReport object under the lock, which is
    // held again by now.
    if (!report) return std::move(report).error();
    return report_to_python(report.value());
}

// Four required names at 0 to 3, then select_sql at 4, primary_key at 5, timeout at 6 and progress
// at 7, the positions prepare_transfer and its callers read.
const Signature kTransfer{
    "TableSync.transfer()",
    {"source_schema", "source_table", "dest_schema", "dest_table"},
    4,
    {{"select_sql", false}, {"primary_key", false}, {"timeout", false}, {"progress", false}}};
const Signature kTransferSync{
    "TableSync.transfer_sync()",
    {"source_schema", "source_table", "dest_schema", "dest_table"},
    4,
    {{"select_sql", false}, {"primary_key", false}, {"timeout", false}, {"progress", false}}};

PyResult<Ref> table_sync_transfer(PyObject* self, const Args& args) {
    auto me = borrow_table_sync(self);
    if (!me) return std::move(me).error();
    // progress_argument gets true here and false in transfer_sync, the same
    // awaitable-versus-blocking split that merge_arguments makes with !blocking.
    auto progress = progress_argument(args, 7, true);
    if (!progress) return std::move(progress).error();
    auto body = prepare_transfer(**me, args, "transfer", false, *progress);
    if (!body) return std::move(body).error();
    return start_reported(std::move(body).value(), *progress);
}

PyResult<Ref> table_sync_transfer_sync(PyObject* self, const Args& args) {
    auto me = borrow_table_sync(self);
    if (!me) return std::move(me).error();
    auto progress = progress_argument(args, 7, false);
    if (!progress) return std::move(progress).error();
    return wait_for_report(**me, prepare_transfer(**me, args, "transfer_sync", true, *progress),
                           "transfer_sync", *progress);
}

// merge says what it does, its result and its errors; the other three keep
// their fixed texts, which say what they are beside merge and the blocking
// engine.
constexpr auto kMergeDoc = join_text(
    "merge($self, schema, table, records, primary_key=None, *, max_workers=None, timeout=None, "
    "progress=None)\n--\n\n",
    "Escribe `records` (dicts, o columnas de Arrow) en `schema`.`table`: MERGE por\n"
    "`primary_key` (None: la del catalogo; []: INSERT simple), en sentencias de\n"
    "`merge_chunk_size` filas por `max_workers` conexiones (defecto `merge_max_workers`).\n",
    kProgressDoc, "\n", "Devuelve un awaitable con un `MergeReport`.\n",
    "Levanta `ParameterError` (un record sin una columna), `TypeError` o `QueryError`.");
constexpr char kMergeSyncDoc[] =
    "merge_sync($self, schema, table, records, primary_key=None, *, max_workers=None, timeout=None, "
    "progress=None)\n--\n\n"
    "Variante sincrona del MERGE (fachada `BlockingEngine`). Requiere que\n"
    "el `TableSync` se haya creado con un runtime (via\n"
    "`BlockingEngine.table_sync()`); si no, `InterfaceError`.";
// join_text appends kProgressDoc, so the transfer doc describes the progress argument the same way
// merge's does.
constexpr auto kTransferDoc = join_text(
    "transfer($self, source_schema, source_table, dest_schema, dest_table, *, select_sql=None, "
    "primary_key=None, timeout=None, progress=None)\n--\n\n"
    "Copia `source_schema.source_table` desde el engine `source` al engine\n"
    "`dest` como `dest_schema.dest_table` (4a: esquemas/tablas pueden ser\n"
    "distintos). `select_sql` por defecto:\n"
    "`SELECT * FROM source_schema.source_table` (permite un SELECT con\n"
    "filtro; debe devolver las mismas columnas que la tabla destino). Lee\n"
    "en streaming (RAM acotada por lote) y escribe con MERGE (o INSERT si\n"
    "no hay PK).\n",
    kProgressDoc);
constexpr char kTransferSyncDoc[] =
    "transfer_sync($self, source_schema, source_table, dest_schema, dest_table, *, select_sql=None, "
    "primary_key=None, timeout=None, progress=None)\n--\n\n"
    "Variante sincrona de `transfer` (fachada `BlockingEngine`).";

// merge and transfer take their docs as data() of joined texts; the two sync forms use plain
// character arrays.
PyMethodDef kMethods[] = {
    method_kw<kMerge, &table_sync_merge>("merge", kMergeDoc.data()),
    method_kw<kTransfer, &table_sync_transfer>("transfer", kTransferDoc.data()),
    method_kw<kMergeSync, &table_sync_merge_sync>("merge_sync", kMergeSyncDoc),
    method_kw<kTransferSync, &table_sync_transfer_sync>("transfer_sync", kTransferSyncDoc),
    kMethodsEnd,
};

// The type has methods but no attributes; each instance holds a TableSync as a shared value.
PyResult<Ref> build_type() {
    return TypeSpec::for_value<TableSync>("TableSync")
        .doc(
            "Escribe en las tablas de un engine (MERGE, o INSERT sin clave) y copia desde\n"
            "otro (`transfer`). Se crea con `table_sync()` del engine.")
        .methods(kMethods)
        .build();
}

}  // namespace

// Db2iEngine's table_sync keeps its own fixed text; BlockingEngine's is
// joined from table_sync_docs.
constexpr char kDb2iEngineTableSyncDoc[] =
    "table_sync($self, source=None)\n--\n\n"
    "Devuelve un `TableSync` que hace MERGE/upsert contra este engine\n"
    "(`dest`), opcionalmente leyendo de `source` (por ahora `source` no se\n"
    "usa en `merge()` -- queda para un `transfer()` futuro que lea de un\n"
    "engine y escriba en otro en un solo paso). Composicion, nunca\n"
    "herencia (ver `tablesync/mod`).";

// The awaitable-face table_sync of db2i_engine_class, with kDb2iEngineTableSync for its arguments
// and the fixed doc above.
PyMethodDef db2i_engine_table_sync_def() noexcept {
    return method_kw<kDb2iEngineTableSync, &engine_table_sync<AsyncFace, db2i_engine_class>>(
        "table_sync", kDb2iEngineTableSyncDoc);
}

}  // namespace kestrune
