// The bulk-writing methods of both engine classes: executebatch, batch_execute
// and parallel_execute. Each converts its simple arguments, passes its face's
// check (the blocking face's running-loop guard), then converts the rows on
// the caller's thread, so the bulk code runs without touching Python and only
// its report becomes a Python object. The bodies are templates over the
// engine's face (engine/engine_face_py.h); each engine class's floor
// instantiates them with its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_write/arrow_input_py.h"
#include "base/joined_text.h"
#include "binding/binding.h"
#include "bulk/bulk_operations.h"
#include "bulk/reports.h"
#include "engine/call_limit_py.h"
#include "engine/progress_py.h"
#include "rows/params_py.h"

namespace kestrune {

namespace bulk_methods {
binding::PyResult<binding::Ref> report_to_python(BulkReport& report);
binding::PyResult<binding::Ref> parallel_report_to_python(ParallelReport& report);

// fail_fast: omitted is false; when given it must be a bool (None included).
binding::PyResult<bool> fail_fast_argument(const binding::Args& args, std::size_t index);

// `tasks`: an iterable of tuples (subclasses too) of exactly (sql, rows).
binding::PyResult<std::vector<BulkTask>> tasks_argument(PyObject* tasks);

// `rows` as Arrow columns when it speaks the Arrow stream interface: taken
// now or later as the face does Python work (ColumnarInput); nullopt for rows.
template <class Face>
binding::PyResult<std::optional<ColumnarInput>> arrow_rows_argument(PyObject* rows) {
    // Checking for the stream interface can itself fail, and then that error is returned. A false
    // result gives nullopt, and the caller then converts `rows` as plain rows.
    auto arrow = speaks_arrow_stream(rows);
    if (!arrow) return std::move(arrow).error();
    if (!*arrow) return std::optional<ColumnarInput>();
    // On the event-loop face the stream is only recorded here and is taken later, while the face
    // does Python work. The blocking face takes it at once, so a failure to take it is raised from
    // the call itself.
    if constexpr (Face::kOnEventLoop) {
        return std::optional<ColumnarInput>(ColumnarInput::later(rows));
    } else {
        auto now = ColumnarInput::now(rows);
        if (!now) return std::move(now).error();
        return std::optional<ColumnarInput>(std::move(now).value());
    }
}

// The bodies of executebatch and batch_execute over Arrow columns: the input
// taken, its columns (a pandas index left out) checked against the markers,
// then written as they are converted.
asio::awaitable<binding::PyResult<BulkReport>> executebatch_arrow(ColumnarInput input, std::string sql,
                                                                  CoreHandle core, uint64_t batch_size,
                                                                  uint64_t max_workers);
asio::awaitable<binding::PyResult<ParallelReport>> batch_execute_arrow(ColumnarInput input, std::string sql,
                                                                       CoreHandle core, uint64_t batch_size,
                                                                       uint64_t max_workers, bool fail_fast);
}  // namespace bulk_methods

// executebatch(sql, rows, *, max_workers=None, timeout=None, progress=None)
template <class Face>
binding::PyResult<binding::Ref> executebatch(PyObject* self, const binding::Args& args) {
    // Argument errors are raised before the face's check (`before_data`), and the rows are
    // converted only after that check passes. The order of the numbered indices must match
    // `kAsyncExecutebatch`.
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    // Not given means one connection, not EngineOptions.max_workers.
    auto max_workers = args.to_or<uint64_t>(2, 1);
    if (!max_workers) return std::move(max_workers).error();
    auto limit = Face::limit_argument(**me, args, 3);
    if (!limit) return std::move(limit).error();
    // `sql.value()` is still intact here, because the string is moved only when the write
    // coroutine is built.
    limit->name_statement(sql.value());
    auto progress = progress_argument(args, 4, Face::kOnEventLoop);
    if (!progress) return std::move(progress).error();
    if (auto check = Face::before_data(); !check) return std::move(check).error();
    const uint64_t batch_size = (*me)->options.batch_size;
    // The limit is wrapped for progress first. Its core (`core_for`) is then wrapped again by
    // `progress_core`, so the write runs on a core that is both bounded and reported.
    CallLimit bound = progress_limit(std::move(limit).value(), *progress, "executebatch");
    CoreHandle core = progress_core(bound.core_for((*me)->core), *progress);
    // Arrow is checked before `convert_rows_argument`, so an Arrow input is never converted into
    // rows.
    auto arrow = bulk_methods::arrow_rows_argument<Face>(args.get(1));
    if (!arrow) return std::move(arrow).error();
    if (*arrow) {
        return run_reported<Face>(
            **me, *progress,
            bounded(bulk_methods::executebatch_arrow(std::move(**arrow), std::move(sql).value(),
                                                     std::move(core), batch_size, *max_workers),
                    std::move(bound)),
            &bulk_methods::report_to_python);
    }
    auto rows = convert_rows_argument(args.get(1));
    if (!rows) return std::move(rows).error();
    // The total is set only for row input, where `rows->size()` is known. The Arrow path leaves
    // the total unset.
    if (*progress) (*progress)->count()->set_total(rows->size());
    // Example: `max_workers=4` uses the parallel writer, while 0 or 1 uses
    // `engine_executebatch_serial`.
    if (*max_workers >= 2) {
        return run_reported<Face>(
            **me, *progress,
            bounded(engine_executebatch_parallel(std::move(sql).value(), std::move(rows).value(),
                                                 std::move(core), batch_size, *max_workers),
                    std::move(bound)),
            &bulk_methods::report_to_python);
    }
    return run_reported<Face>(
        **me, *progress,
        bounded(engine_executebatch_serial(std::move(sql).value(), std::move(rows).value(), std::move(core),
                                           batch_size),
                std::move(bound)),
        &bulk_methods::report_to_python);
}

// batch_execute(sql, rows, *, max_workers=None, fail_fast=False, timeout=None, progress=None)
template <class Face>
binding::PyResult<binding::Ref> batch_execute(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    // Unlike executebatch, an omitted `max_workers` takes `EngineOptions.max_workers`. There is no
    // serial branch: the count goes to `engine_batch_execute` unchanged.
    auto max_workers = args.to_or<uint64_t>(2, (*me)->options.max_workers);
    if (!max_workers) return std::move(max_workers).error();
    auto fail_fast = bulk_methods::fail_fast_argument(args, 3);
    if (!fail_fast) return std::move(fail_fast).error();
    auto limit = Face::limit_argument(**me, args, 4);
    if (!limit) return std::move(limit).error();
    limit->name_statement(sql.value());
    auto progress = progress_argument(args, 5, Face::kOnEventLoop);
    if (!progress) return std::move(progress).error();
    if (auto check = Face::before_data(); !check) return std::move(check).error();
    const uint64_t batch_size = (*me)->options.batch_size;
    CallLimit bound = progress_limit(std::move(limit).value(), *progress, "batch_execute");
    CoreHandle core = progress_core(bound.core_for((*me)->core), *progress);
    auto arrow = bulk_methods::arrow_rows_argument<Face>(args.get(1));
    if (!arrow) return std::move(arrow).error();
    if (*arrow) {
        return run_reported<Face>(
            **me, *progress,
            bounded(bulk_methods::batch_execute_arrow(std::move(**arrow), std::move(sql).value(),
                                                      std::move(core), batch_size, *max_workers, *fail_fast),
                    std::move(bound)),
            &bulk_methods::parallel_report_to_python);
    }
    auto rows = convert_rows_argument(args.get(1));
    if (!rows) return std::move(rows).error();
    // As in executebatch, only row input gets a progress total.
    if (*progress) (*progress)->count()->set_total(rows->size());
    return run_reported<Face>(
        **me, *progress,
        bounded(engine_batch_execute(std::move(sql).value(), std::move(rows).value(), std::move(core),
                                     batch_size, *max_workers, *fail_fast),
                std::move(bound)),
        &bulk_methods::parallel_report_to_python);
}

// parallel_execute(tasks, *, max_workers=None, fail_fast=False)
template <class Face>
binding::PyResult<binding::Ref> parallel_execute(PyObject* self, const binding::Args& args) {
    // parallel_execute has no progress argument and names no statement on its limit, as each task
    // carries its own `sql`. The tasks are converted after the face's check.
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto max_workers = args.to_or<uint64_t>(1, (*me)->options.max_workers);
    if (!max_workers) return std::move(max_workers).error();
    auto fail_fast = bulk_methods::fail_fast_argument(args, 2);
    if (!fail_fast) return std::move(fail_fast).error();
    auto limit = Face::limit_argument(**me, args, 3);
    if (!limit) return std::move(limit).error();
    if (auto check = Face::before_data(); !check) return std::move(check).error();
    const uint64_t batch_size = (*me)->options.batch_size;
    auto tasks = bulk_methods::tasks_argument(args.get(0));
    if (!tasks) return std::move(tasks).error();
    // The core is taken from the limit here, before the limit itself is moved into `bounded` on
    // the next lines.
    CoreHandle core = limit->core_for((*me)->core);
    // Without progress the call goes through `Face::run` rather than `run_reported`.
    return Face::run(**me,
                     bounded(engine_parallel_execute(std::move(tasks).value(), std::move(core), batch_size,
                                                     *max_workers, *fail_fast),
                             std::move(limit).value()),
                     &bulk_methods::parallel_report_to_python);
}

// The docstrings of BlockingEngine's three methods, joined with its face's
// words (see engine/statement_docs_py.h); Db2iEngine's keep fixed texts of
// their own.
namespace bulk_docs {
// These signature lines repeat the fixed ones of Db2iEngine, so BlockingEngine's docstrings start
// the same way.
inline constexpr char kExecutebatchSignature[] =
    "executebatch($self, sql, rows, *, max_workers=None, timeout=None, progress=None)\n--\n\n";
inline constexpr char kBatchExecuteSignature[] =
    "batch_execute($self, sql, rows, *, max_workers=None, fail_fast=False, timeout=None, "
    "progress=None)\n--\n\n";
inline constexpr char kParallelExecuteSignature[] =
    "parallel_execute($self, tasks, *, max_workers=None, fail_fast=False, timeout=None)\n--\n\n";

inline constexpr char kExecutebatchWhat[] =
    "Inserta `rows` (filas o columnas de Arrow) con `sql`, un `INSERT ... VALUES (?, ...)`,\n"
    "en sentencias de `EngineOptions.batch_size` filas por `max_workers` conexiones (defecto 1).\n";
inline constexpr char kBatchExecuteWhat[] =
    "Inserta `rows` como `executebatch`, por `max_workers` conexiones (defecto\n"
    "`EngineOptions.max_workers`); sin `fail_fast`, un lote que falla no para al resto.\n";
inline constexpr char kParallelExecuteWhat[] =
    "Escribe `tasks`, pares `(sql, rows)`, cada uno como `executebatch`, hasta\n"
    "`max_workers` a la vez (defecto `EngineOptions.max_workers`); todas terminan.\n";

inline constexpr char kExecutebatchResult[] = "un `BulkReport`.\n";
inline constexpr char kBatchExecuteResult[] = "un `ParallelReport` (un `TaskFailure` por lote fallido).\n";
inline constexpr char kParallelExecuteResult[] =
    "un `ParallelReport` (un `TaskFailure` por tarea fallida).\n";

// The face's kErrorsDoc ends the sentence.
inline constexpr char kArgumentErrors[] = "Levanta `ParameterError` o `TypeError` por `sql` o las filas, y ";
inline constexpr char kExecutebatchErrors[] =
    "el error de la\nprimera sentencia que falla (lo escrito antes queda)";
inline constexpr char kBatchExecuteErrors[] = "con\n`fail_fast` el error del primer lote que falla";
inline constexpr char kParallelExecuteErrors[] =
    "con\n`fail_fast` el error de la primera tarea que falla, al terminar todas";

// The parts are joined in this order: signature, what the method does, progress, the face's
// returns text with the result, then the errors sentence. `kParallelExecute` has no progress part
// and no "\n" separator.
template <class Face>
inline constexpr auto kExecutebatch = join_text(kExecutebatchSignature, kExecutebatchWhat, kProgressDoc, "\n",
                                                Face::kReturnsDoc, kExecutebatchResult, kArgumentErrors,
                                                kExecutebatchErrors, Face::kErrorsDoc);
template <class Face>
inline constexpr auto kBatchExecute = join_text(kBatchExecuteSignature, kBatchExecuteWhat, kProgressDoc, "\n",
                                                Face::kReturnsDoc, kBatchExecuteResult, kArgumentErrors,
                                                kBatchExecuteErrors, Face::kErrorsDoc);
template <class Face>
inline constexpr auto kParallelExecute = join_text(kParallelExecuteSignature, kParallelExecuteWhat,
                                                   Face::kReturnsDoc, kParallelExecuteResult, kArgumentErrors,
                                                   kParallelExecuteErrors, Face::kErrorsDoc);
}  // namespace bulk_docs

// The Db2iEngine methods.
PyMethodDef executebatch_method_def();
PyMethodDef batch_execute_method_def();
PyMethodDef parallel_execute_method_def();

}  // namespace kestrune
