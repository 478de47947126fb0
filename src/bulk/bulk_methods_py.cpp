// The bulk-writing methods' helpers, and their entries in Db2iEngine's
// method table.
#include "bulk/bulk_methods_py.h"

#include <string>
#include <utility>
#include <vector>

#include "arrow_read/arrow_c_stream.h"
#include "arrow_write/arrow_input_rows.h"
#include "bulk/reports_py.h"
#include "engine/engine_face_py.h"
#include "exceptions/exceptions_py.h"
#include "rows/params_py.h"

namespace kestrune {

namespace bulk_methods {
using namespace binding;

// The two converters share the shape `(Report&) -> PyResult<Ref>`, so either can be passed as the
// last argument of `run_reported` or `Face::run`, which turns the finished report into the call's
// Python result. The parallel one moves the report into the new object, so the report is not meant
// to be read after it.
PyResult<Ref> report_to_python(BulkReport& report) { return new_bulk_report_object(report); }
PyResult<Ref> parallel_report_to_python(ParallelReport& report) {
    return new_parallel_report_object(std::move(report));
}

// A missing argument gives false without any conversion. Any value that is given, None included,
// goes through `args.to<bool>` and its check.
PyResult<bool> fail_fast_argument(const Args& args, std::size_t index) {
    if (args.get(index) == nullptr) return false;
    return args.to<bool>(index);
}

namespace {

// One item of `tasks`: a tuple (subclasses too) of exactly (sql, rows).
PyResult<BulkTask> task_argument(PyObject* item) {
    // `PyTuple_Check` also accepts tuple subclasses, such as a named tuple of two fields. A list
    // `[sql, rows]` or a tuple of three items becomes a ParameterError that names
    // parallel_execute.
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) {
        return to_python_exception(
            EngineError::parameter("parallel_execute: cada tarea debe ser una tupla (sql, rows)"));
    }
    // The items are borrowed references, valid while the caller's `Ref` keeps the tuple alive.
    // `sql` is converted first, so a bad `sql` is reported before `rows` is looked at.
    auto sql = from_python<std::string>(PyTuple_GetItem(item, 0));
    if (!sql) return std::move(sql).error();
    auto rows = convert_rows_argument(PyTuple_GetItem(item, 1));
    if (!rows) return std::move(rows).error();
    return BulkTask{std::move(sql).value(), std::move(rows).value()};
}

}  // namespace

// `tasks` is read once through the iterator protocol, so a generator works as well as a list. The
// first bad item ends the conversion and drops the tasks converted so far. An empty iterable gives
// an empty vector.
PyResult<std::vector<BulkTask>> tasks_argument(PyObject* tasks) {
    Ref iterator = Ref::steal(PyObject_GetIter(tasks));
    if (!iterator) return PyError::fetch();
    std::vector<BulkTask> converted;
    // `PyIter_Next` returns null both at the end and on an error, and the loop stops either way.
    // The `PyErr_Occurred` check after the loop tells the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        auto task = task_argument(item.get());
        if (!task) return std::move(task).error();
        converted.push_back(std::move(task).value());
    }
    if (PyErr_Occurred()) return PyError::fetch();
    return converted;
}

namespace {

// The input's C stream read as the rows of `method`: every column but a
// pandas index, in order, their types checked; and whether it is a stream of
// the engine's own, which keeps one of its pooled connections meanwhile.
struct ArrowSource {
    std::unique_ptr<ColumnarRows> rows;
    // This is 1 only when the stream's pipe holder is this engine's core, and 0 for any other
    // source. It is handed on to the engine's write functions.
    uint64_t held_connections = 0;
};

// The steps run in order: the input is taken (awaited, since the event-loop face takes it later),
// the stream is opened as rows, and the data columns are selected with their types checked. A
// failure at any step ends the call with a Python error before any row is written. `method` names
// the calling method in the errors.
asio::awaitable<PyResult<ArrowSource>> open_arrow_source(ColumnarInput input, const CoreHandle& core,
                                                         const char* method) {
    auto take = std::move(input).take();
    PyResult<OwnedArrowStream> stream = co_await std::move(take);
    if (!stream) co_return std::move(stream).error();
    // The holder is read before the stream is moved into `ColumnarRows::open` on the next line,
    // because after that move the stream can no longer be asked.
    const uint64_t held = pipe_stream_holder(stream->get()) == core.get() ? 1 : 0;
    Result<std::unique_ptr<ColumnarRows>> rows = ColumnarRows::open(std::move(stream).value(), method);
    if (!rows) co_return to_python_exception(std::move(rows).error());
    // Selecting the data columns is the step that checks their types. A Status failure here stops
    // the write before it starts.
    if (Status typed = (*rows)->select((*rows)->data_columns()); !typed)
        co_return to_python_exception(std::move(typed).error());
    co_return ArrowSource{std::move(rows).value(), held};
}

}  // namespace

// Both stages report failures as `PyResult` errors: Python errors from opening the source are
// passed on, and engine errors are converted. The caller therefore sees one kind of error.
// `max_workers` is passed through unchanged.
asio::awaitable<PyResult<BulkReport>> executebatch_arrow(ColumnarInput input, std::string sql,
                                                         CoreHandle core, uint64_t batch_size,
                                                         uint64_t max_workers) {
    auto open = open_arrow_source(std::move(input), core, "executebatch");
    PyResult<ArrowSource> source = co_await std::move(open);
    if (!source) co_return std::move(source).error();
    auto write = engine_executebatch_source(std::move(sql), std::move(source->rows), std::move(core),
                                            batch_size, max_workers, source->held_connections);
    Result<BulkReport> report = co_await std::move(write);
    if (!report) co_return to_python_exception(std::move(report).error());
    co_return std::move(report).value();
}

// This has the same shape as `executebatch_arrow`, and it also passes `fail_fast` on to
// `engine_batch_execute_source`.
asio::awaitable<PyResult<ParallelReport>> batch_execute_arrow(ColumnarInput input, std::string sql,
                                                              CoreHandle core, uint64_t batch_size,
                                                              uint64_t max_workers, bool fail_fast) {
    auto open = open_arrow_source(std::move(input), core, "batch_execute");
    PyResult<ArrowSource> source = co_await std::move(open);
    if (!source) co_return std::move(source).error();
    auto write = engine_batch_execute_source(std::move(sql), std::move(source->rows), std::move(core),
                                             batch_size, max_workers, fail_fast, source->held_connections);
    Result<ParallelReport> report = co_await std::move(write);
    if (!report) co_return to_python_exception(std::move(report).error());
    co_return std::move(report).value();
}

}  // namespace bulk_methods

namespace {
using namespace binding;

// The order of the names fixes the indices the template bodies read: sql 0, rows 1, max_workers 2,
// timeout 3, progress 4. Only the first two names are required, and the keyword-only ones are
// optional.
const Signature kAsyncExecutebatch{"Db2iEngine.executebatch()",
                                   {"sql", "rows"},
                                   2,
                                   {{"max_workers", false}, {"timeout", false}, {"progress", false}}};
// Indices: sql 0, rows 1, max_workers 2, fail_fast 3, timeout 4, progress 5.
const Signature kAsyncBatchExecute{
    "Db2iEngine.batch_execute()",
    {"sql", "rows"},
    2,
    {{"max_workers", false}, {"fail_fast", false}, {"timeout", false}, {"progress", false}}};
// Indices: tasks 0, max_workers 1, fail_fast 2, timeout 3. There is no progress argument.
const Signature kAsyncParallelExecute{"Db2iEngine.parallel_execute()",
                                      {"tasks"},
                                      1,
                                      {{"max_workers", false}, {"fail_fast", false}, {"timeout", false}}};
}  // namespace

// The first line, up to `--\n\n`, is the form from which CPython builds the method's
// `__text_signature__`. `kProgressDoc` is appended to the fixed text.
constexpr auto kAsyncExecutebatchDoc = join_text(
    "executebatch($self, sql, rows, *, max_workers=None, timeout=None, progress=None)\n--\n\n"
    "Reescribe `INSERT ... VALUES (?,...)` a un `VALUES` multi-fila e\n"
    "inserta `rows` en sub-lotes de `EngineOptions.batch_size` filas por\n"
    "statement. Ver `bulk::executebatch_core` para el detalle y las\n"
    "simplificaciones deliberadas de esta primera pasada.\n",
    kProgressDoc);
constexpr auto kAsyncBatchExecuteDoc = join_text(
    "batch_execute($self, sql, rows, *, max_workers=None, fail_fast=False, timeout=None, "
    "progress=None)\n--\n\n"
    "Ejecuta `INSERT ... VALUES (?,...)` contra `rows` en paralelo\n"
    "(`workers` conexiones del pool). Reglas: sin exito parcial silencioso\n"
    "(se juntan todos los errores), `fail_fast=True` cancela el resto al\n"
    "primer error.\n",
    kProgressDoc);

// `.data()` points into a namespace-scope constexpr array, which lives for the whole process, as
// the PyMethodDef needs.
PyMethodDef executebatch_method_def() {
    return method_kw<kAsyncExecutebatch, &executebatch<AsyncFace>>("executebatch",
                                                                   kAsyncExecutebatchDoc.data());
}

PyMethodDef batch_execute_method_def() {
    return method_kw<kAsyncBatchExecute, &batch_execute<AsyncFace>>("batch_execute",
                                                                    kAsyncBatchExecuteDoc.data());
}

PyMethodDef parallel_execute_method_def() {
    return method_kw<kAsyncParallelExecute, &parallel_execute<AsyncFace>>(
        "parallel_execute",
        "parallel_execute($self, tasks, *, max_workers=None, fail_fast=False, timeout=None)\n--\n\n"
        "Ejecuta `tasks` (lista de `(sql, rows)`) en paralelo, cada una con su\n"
        "propio lease. Mismo drenado sin exito parcial silencioso.");
}

}  // namespace kestrune
