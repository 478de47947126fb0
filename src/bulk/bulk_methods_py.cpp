// The bulk-writing methods of both engine classes. Each converts its simple
// arguments, passes its face's check (the blocking face's running-loop
// guard), then converts the rows on the caller's thread, so the bulk code
// runs without touching Python and only its report becomes a Python object.
#include "bulk/bulk_methods_py.h"

#include <string>
#include <utility>
#include <vector>

#include "blocking/blocking_engine_py.h"
#include "bulk/bulk_operations.h"
#include "bulk/reports_py.h"
#include "engine/engine_face_py.h"
#include "errors/exceptions_py.h"
#include "rows/params_py.h"

namespace kestrune {

namespace {
using namespace binding;

PyResult<Ref> report_to_python(BulkReport& report) { return new_bulk_report_object(report); }
PyResult<Ref> parallel_report_to_python(ParallelReport& report) {
    return new_parallel_report_object(std::move(report));
}

// fail_fast: omitted is false; when given it must be a bool (None included).
PyResult<bool> fail_fast_argument(const Args& args, std::size_t index) {
    if (args.get(index) == nullptr) return false;
    return args.to<bool>(index);
}

template <class Face>
PyResult<Ref> executebatch(PyObject* self, const Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    // Not given means one connection, not EngineOptions.max_workers.
    auto max_workers = args.to_or<uint64_t>(2, 1);
    if (!max_workers) return std::move(max_workers).error();
    if (auto check = Face::before_data(); !check) return std::move(check).error();
    const uint64_t batch_size = (*me)->options.batch_size;
    auto rows = convert_rows_argument(args.get(1));
    if (!rows) return std::move(rows).error();
    CoreHandle core = (*me)->core;
    if (*max_workers >= 2) {
        return Face::run(**me,
                         engine_executebatch_parallel(std::move(sql).value(), std::move(rows).value(),
                                                      std::move(core), batch_size, *max_workers),
                         &report_to_python);
    }
    return Face::run(**me,
                     engine_executebatch_serial(std::move(sql).value(), std::move(rows).value(),
                                                std::move(core), batch_size),
                     &report_to_python);
}

template <class Face>
PyResult<Ref> batch_execute(PyObject* self, const Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto max_workers = args.to_or<uint64_t>(2, (*me)->options.max_workers);
    if (!max_workers) return std::move(max_workers).error();
    auto fail_fast = fail_fast_argument(args, 3);
    if (!fail_fast) return std::move(fail_fast).error();
    if (auto check = Face::before_data(); !check) return std::move(check).error();
    const uint64_t batch_size = (*me)->options.batch_size;
    auto rows = convert_rows_argument(args.get(1));
    if (!rows) return std::move(rows).error();
    return Face::run(**me,
                     engine_batch_execute(std::move(sql).value(), std::move(rows).value(), (*me)->core,
                                          batch_size, *max_workers, *fail_fast),
                     &parallel_report_to_python);
}

// One item of `tasks`: a tuple (subclasses too) of exactly (sql, rows).
PyResult<BulkTask> task_argument(PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) {
        return to_python_exception(
            EngineError::parameter("parallel_execute: cada tarea debe ser una tupla (sql, rows)"));
    }
    auto sql = from_python<std::string>(PyTuple_GetItem(item, 0));
    if (!sql) return std::move(sql).error();
    auto rows = convert_rows_argument(PyTuple_GetItem(item, 1));
    if (!rows) return std::move(rows).error();
    return BulkTask{std::move(sql).value(), std::move(rows).value()};
}

PyResult<std::vector<BulkTask>> tasks_argument(PyObject* tasks) {
    Ref iterator = Ref::steal(PyObject_GetIter(tasks));
    if (!iterator) return PyError::fetch();
    std::vector<BulkTask> converted;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        auto task = task_argument(item.get());
        if (!task) return std::move(task).error();
        converted.push_back(std::move(task).value());
    }
    if (PyErr_Occurred()) return PyError::fetch();
    return converted;
}

template <class Face>
PyResult<Ref> parallel_execute(PyObject* self, const Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto max_workers = args.to_or<uint64_t>(1, (*me)->options.max_workers);
    if (!max_workers) return std::move(max_workers).error();
    auto fail_fast = fail_fast_argument(args, 2);
    if (!fail_fast) return std::move(fail_fast).error();
    if (auto check = Face::before_data(); !check) return std::move(check).error();
    const uint64_t batch_size = (*me)->options.batch_size;
    auto tasks = tasks_argument(args.get(0));
    if (!tasks) return std::move(tasks).error();
    return Face::run(
        **me,
        engine_parallel_execute(std::move(tasks).value(), (*me)->core, batch_size, *max_workers, *fail_fast),
        &parallel_report_to_python);
}

const Signature kAsyncExecutebatch{"Db2iEngine.executebatch()", {"sql", "rows"}, 2, {{"max_workers", false}}};
const Signature kAsyncBatchExecute{
    "Db2iEngine.batch_execute()", {"sql", "rows"}, 2, {{"max_workers", false}, {"fail_fast", false}}};
const Signature kAsyncParallelExecute{
    "Db2iEngine.parallel_execute()", {"tasks"}, 1, {{"max_workers", false}, {"fail_fast", false}}};
const Signature kBlockingExecutebatch{
    "BlockingEngine.executebatch()", {"sql", "rows"}, 2, {{"max_workers", false}}};
const Signature kBlockingBatchExecute{
    "BlockingEngine.batch_execute()", {"sql", "rows"}, 2, {{"max_workers", false}, {"fail_fast", false}}};
const Signature kBlockingParallelExecute{
    "BlockingEngine.parallel_execute()", {"tasks"}, 1, {{"max_workers", false}, {"fail_fast", false}}};

constexpr const char* kExecutebatchText = "executebatch($self, sql, rows, *, max_workers=None)\n--\n\n";
constexpr const char* kBatchExecuteText =
    "batch_execute($self, sql, rows, *, max_workers=None, fail_fast=False)\n--\n\n";
constexpr const char* kParallelExecuteText =
    "parallel_execute($self, tasks, *, max_workers=None, fail_fast=False)\n--\n\n";

}  // namespace

PyMethodDef executebatch_method_def() {
    return method_kw<kAsyncExecutebatch, &executebatch<AsyncFace>>(
        "executebatch",
        "executebatch($self, sql, rows, *, max_workers=None)\n--\n\n"
        "Reescribe `INSERT ... VALUES (?,...)` a un `VALUES` multi-fila e\n"
        "inserta `rows` en sub-lotes de `EngineOptions.batch_size` filas por\n"
        "statement. Ver `bulk::executebatch_core` para el detalle y las\n"
        "simplificaciones deliberadas de esta primera pasada.");
}

PyMethodDef batch_execute_method_def() {
    return method_kw<kAsyncBatchExecute, &batch_execute<AsyncFace>>(
        "batch_execute",
        "batch_execute($self, sql, rows, *, max_workers=None, fail_fast=False)\n--\n\n"
        "Ejecuta `INSERT ... VALUES (?,...)` contra `rows` en paralelo\n"
        "(`workers` conexiones del pool). Reglas: sin exito parcial silencioso\n"
        "(se juntan todos los errores), `fail_fast=True` cancela el resto al\n"
        "primer error.");
}

PyMethodDef parallel_execute_method_def() {
    return method_kw<kAsyncParallelExecute, &parallel_execute<AsyncFace>>(
        "parallel_execute",
        "parallel_execute($self, tasks, *, max_workers=None, fail_fast=False)\n--\n\n"
        "Ejecuta `tasks` (lista de `(sql, rows)`) en paralelo, cada una con su\n"
        "propio lease. Mismo drenado sin exito parcial silencioso.");
}

PyMethodDef blocking_executebatch_method_def() {
    return method_kw<kBlockingExecutebatch, &executebatch<BlockingFace>>("executebatch", kExecutebatchText);
}

PyMethodDef blocking_batch_execute_method_def() {
    return method_kw<kBlockingBatchExecute, &batch_execute<BlockingFace>>("batch_execute", kBatchExecuteText);
}

PyMethodDef blocking_parallel_execute_method_def() {
    return method_kw<kBlockingParallelExecute, &parallel_execute<BlockingFace>>("parallel_execute",
                                                                                kParallelExecuteText);
}

}  // namespace kestrune
