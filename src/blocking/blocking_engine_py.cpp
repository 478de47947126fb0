// BlockingEngine: the synchronous engine. Each statement method converts its
// simple arguments, refuses to run under a running asyncio loop, converts the
// rest, then waits for the same operation body as Db2iEngine with the
// interpreter lock released, on the engine's own runtime.
#include "blocking/blocking_engine_py.h"

#include "binding/python_section.h"
#include "blocking/blocking_arrow_stream_py.h"
#include "blocking/blocking_batch_stream_py.h"
#include "blocking/blocking_proc_stream_py.h"
#include "bulk/bulk_methods_py.h"
#include "engine/call_limit_py.h"
#include "engine/connect_inputs_py.h"
#include "engine/operations.h"
#include "engine/operations_py.h"
#include "engine/pool_close_py.h"
#include "engine/pool_stats_py.h"
#include "engine/statement_docs_py.h"
#include "exceptions/exceptions_py.h"
#include "proc/call_proc_py.h"
#include "rows/params_py.h"
#include "tablesync/table_sync_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead so the class cell just below can name it; the definition comes at the end, after
// the method table it uses.
PyResult<Ref> build_type();
}  // namespace

// The type is built through build_type on demand; every module-level reference to BlockingEngine
// goes through this cell, including the stream and table_sync helpers that check their `self`
// against it.
ClassCell blocking_engine_class{"BlockingEngine", &build_type};

// The early return makes a second call a no-op, so an explicit shut_down followed by the
// destructor shuts the runtime down once. Releasing the lock first lets a job that still needs
// Python, or another thread waiting for the lock, finish, so the join inside shutdown can end.
void OwnedRuntime::shut_down() noexcept {
    if (!handle_) return;
    if (this_thread_holds_gil()) {
        // The lock is taken back when this scope closes, right after shutdown returns and before
        // the handle is dropped.
        ReleaseGil unlocked;
        handle_->shutdown();
    } else {
        handle_->shutdown();
    }
    // Drops only this owner's handle: handles cloned earlier stay valid and see a runtime that has
    // already been shut down.
    handle_.reset();
}

// asyncio is imported and get_running_loop looked up on every call, so the answer reflects the
// loop state of the calling thread at this moment, not at engine creation.
PyResult<void> ensure_no_running_loop() {
    PyResult<Ref> asyncio = checked(PyImport_ImportModule("asyncio"));
    if (!asyncio) return std::move(asyncio).error();
    PyResult<Ref> get_running_loop =
        checked(PyObject_GetAttrString(asyncio.value().get(), "get_running_loop"));
    if (!get_running_loop) return std::move(get_running_loop).error();
    PyObject* loop = PyObject_CallNoArgs(get_running_loop.value().get());
    if (!loop) {
        // No loop runs on this thread (or asking failed): either way nothing
        // stands in the way of a blocking wait here.
        PyErr_Clear();
        return {};
    }
    // Only the loop's presence matters: the new reference is given back before the error is built.
    Py_DECREF(loop);
    // The error is deferred: it is raised as InterfaceError when the result reaches Python, with
    // the message unchanged.
    return PyError::deferred(
        exception_class_accessor(ExceptionClassId::InterfaceError),
        "BlockingEngine: hay un event loop de asyncio corriendo en este hilo. Usa la API "
        "async (Db2iEngine) o llama desde un hilo sin event loop.");
}

namespace {

// ---- Construction ---------------------------------------------------------------

// Builds the runtime, then the pool in one job of that runtime while the
// caller keeps the lock (the job needs no Python). Nothing is left behind on
// failure: the runtime is shut down and the connection string wiped.
PyResult<Ref> open_blocking_engine(SecretText connection_string, EngineOptions options) {
    // The engine's threads enter drivers and, in procedure calls, Python: the
    // interpreter's shutdown must stop them at the door as it does the bridge's.
    if (auto guarded = guard_python_sections(); !guarded) return std::move(guarded).error();
    // The runtime builder reports failure as an engine Result; it becomes a Python error here,
    // before anything else exists to clean up.
    PyResult<RuntimeHandle> built = to_py_result(build_blocking_runtime());
    if (!built) return std::move(built).error();
    // Wrapping the handle at once means any early return below, such as a failed connect, shuts
    // the runtime down through OwnedRuntime's destructor.
    OwnedRuntime runtime(std::move(built).value());
    // run_blocking waits while this thread keeps the interpreter lock, which is safe only because
    // engine_connect runs no Python code.
    Result<CoreHandle> core =
        run_blocking(runtime.runtime(), engine_connect(std::move(connection_string), options));
    if (!core) return to_python_exception(std::move(core).error());
    // The runtime, options and core move into the value; from here the engine object owns them and
    // releases them in the order its value documents.
    return new_instance(blocking_engine_class,
                        BlockingEngineValue{std::move(runtime), std::move(options), std::move(core).value()});
}

// Only `credentials` is required; `options` may be left out.
const Signature kConnect{"BlockingEngine.connect()", {"credentials", "options"}, 1};

// No loop guard runs here, while from_env hands ensure_no_running_loop to from_env_inputs, which
// decides when it runs.
PyResult<Ref> blocking_engine_connect(const Args& args) {
    auto inputs = connect_inputs(args);
    if (!inputs) return std::move(inputs).error();
    return open_blocking_engine(std::move(inputs->connection_string), std::move(inputs->options));
}

const Signature kFromEnv{"BlockingEngine.from_env()", {"client_code", "environment", "options"}, 1};

PyResult<Ref> blocking_engine_from_env(const Args& args) {
    auto inputs = from_env_inputs(args, &ensure_no_running_loop);
    if (!inputs) return std::move(inputs).error();
    return open_blocking_engine(std::move(inputs->connection_string), std::move(inputs->options));
}

// ---- Lifecycle ----------------------------------------------------------------------

// In name only for an engine inherited through fork(), as Db2iEngine.close().
PyResult<Ref> blocking_engine_close(PyObject* self) {
    // The pool-closing helper does the work and reports its own errors; a call that succeeds
    // returns None, so closing again is harmless.
    if (auto closed = close_engine_pool<BlockingEngineValue>(self, blocking_engine_class); !closed)
        return std::move(closed).error();
    return none();
}

// ---- Statements ------------------------------------------------------------------------

struct StatementCall {
    // A shared borrow: it keeps the engine's value, and so its runtime and core, alive through the
    // unlocked wait even if another thread closes the engine meanwhile.
    Shared<BlockingEngineValue> engine;
    std::string sql;
    std::vector<ParamValue> params;
    CallLimit limit;
};

// Borrow, `sql`, the loop guard, then `params` and `timeout`: a bad `sql` is
// reported before the guard, a bad `params` after it.
PyResult<StatementCall> prepare_statement(PyObject* self, const Args& args, const Signature& signature) {
    auto me = borrow_blocking_engine(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    if (auto guard = ensure_no_running_loop(); !guard) return std::move(guard).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    // `timeout` sits at index 2, after `sql` and `params`; passing the method's signature names
    // this method in the limit and its trace.
    auto limit = BlockingFace::limit_argument(**me, args, 2, signature);
    if (!limit) return std::move(limit).error();
    // The statement text is handed to the limit here, before the wait, while `sql` is still
    // available; it is moved out just below.
    limit->note_statement(sql.value());
    return StatementCall{std::move(me).value(), std::move(sql).value(), std::move(params).value(),
                         std::move(limit).value()};
}

const Signature kExecute{"BlockingEngine.execute()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchAll{"BlockingEngine.fetch_all()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchOne{"BlockingEngine.fetch_one()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchValue{"BlockingEngine.fetch_value()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchColumn{"BlockingEngine.fetch_column()", {"sql", "params"}, 1, {{"timeout", false}}};

PyResult<Ref> blocking_engine_execute(PyObject* self, const Args& args) {
    auto call = prepare_statement(self, args, kExecute);
    if (!call) return std::move(call).error();
    StatementCall& c = call.value();
    // The core goes to the limit first, and the call runs on whatever core it hands back.
    CoreHandle core = c.limit.core_for(c.engine->core);
    // bounded ties the body to the call's time limit; the wait runs on the engine's runtime with
    // the interpreter lock released.
    PyResult<int64_t> count = wait_unlocked(
        c.engine->runtime.runtime(),
        bounded(engine_execute(std::move(core), std::move(c.sql), std::move(c.params)), c.limit));
    if (!count) return std::move(count).error();
    // checked turns a null from PyLong_FromLongLong into the raised Python error.
    return checked(PyLong_FromLongLong(count.value()));
}

// A plain function pointer to a coroutine body, so each fetch body can be a template argument.
template <class T>
using FetchBody = asio::awaitable<Result<T>> (*)(CoreHandle, std::string, std::vector<ParamValue>);

// One instantiation per fetch method: Body runs the query on the runtime, Build converts its
// result with the engine's options once the lock is back, and Sig names the method in its limit.
template <class T, FetchBody<T> Body, typename FetchConverter<T>::Build Build, const Signature& Sig>
PyResult<Ref> blocking_engine_fetch(PyObject* self, const Args& args) {
    auto call = prepare_statement(self, args, Sig);
    if (!call) return std::move(call).error();
    StatementCall& c = call.value();
    CoreHandle core = c.limit.core_for(c.engine->core);
    PyResult<T> fetched =
        wait_unlocked(c.engine->runtime.runtime(),
                      bounded(Body(std::move(core), std::move(c.sql), std::move(c.params)), c.limit));
    if (!fetched) return std::move(fetched).error();
    // The conversion runs with the lock held; its failure, such as a value Python cannot build, is
    // returned as the method's error.
    return Build(fetched.value(), c.engine->options);
}

// Addresses of fixed instantiations, usable as template arguments to method_kw in the table below.
constexpr auto fetch_all_entry =
    &blocking_engine_fetch<QueryResult, &engine_fetch_all, &fetch_all_to_python, kFetchAll>;
constexpr auto fetch_one_entry =
    &blocking_engine_fetch<QueryResult, &engine_fetch_one, &fetch_one_to_python, kFetchOne>;
constexpr auto fetch_value_entry = &blocking_engine_fetch<std::optional<TypedCell>, &engine_fetch_value,
                                                          &fetch_value_to_python, kFetchValue>;
constexpr auto fetch_column_entry =
    &blocking_engine_fetch<FirstColumn, &engine_fetch_column, &fetch_column_to_python, kFetchColumn>;

// ---- Methods shared with Db2iEngine, through the blocking face ----------------------------

const Signature kExecutebatch{"BlockingEngine.executebatch()",
                              {"sql", "rows"},
                              2,
                              {{"max_workers", false}, {"timeout", false}, {"progress", false}}};
// Like executebatch, plus `fail_fast`; every option after `rows` is keyword-only.
const Signature kBatchExecute{
    "BlockingEngine.batch_execute()",
    {"sql", "rows"},
    2,
    {{"max_workers", false}, {"fail_fast", false}, {"timeout", false}, {"progress", false}}};
const Signature kParallelExecute{"BlockingEngine.parallel_execute()",
                                 {"tasks"},
                                 1,
                                 {{"max_workers", false}, {"fail_fast", false}, {"timeout", false}}};
const Signature kCallProc{
    "BlockingEngine.call_proc()", {"schema", "proc", "params"}, 2, {{"timeout", false}}};
const Signature kCallProcArgs{
    "BlockingEngine.call_proc_args()", {"schema", "proc", "params"}, 2, {{"timeout", false}}};
// `source` may be omitted; its type is checked by engine_table_sync, as the docstring says.
const Signature kTableSync{"BlockingEngine.table_sync()", {"source"}, 0};

constexpr char kTableSyncDoc[] =
    "table_sync($self, source=None)\n--\n\n"
    "Devuelve un `TableSync` que escribe en las tablas de este engine y, con\n"
    "`source` (un engine de la misma clase, o este mismo), copia desde el.\n"
    "Sus `merge_sync` y `transfer_sync` devuelven el resultado sin event loop.\n"
    "Levanta `TypeError` si `source` no es un engine de esta clase.";

// connect and from_env are static entries; every other entry takes the engine as `self`.
// kMethodsEnd must stay last: the type machinery reads the table until that terminating entry.
PyMethodDef kMethods[] = {
    static_kw<kConnect, &blocking_engine_connect>("connect", statement_docs::kConnect<BlockingFace>.data()),
    static_kw<kFromEnv, &blocking_engine_from_env>("from_env", statement_docs::kFromEnv<BlockingFace>.data()),
    method_noargs<&blocking_engine_close>("close", "close($self)\n--\n\nCierra el pool. Idempotente."),
    method_kw<kExecute, &blocking_engine_execute>("execute", statement_docs::kExecute<BlockingFace>.data()),
    method_kw<kFetchAll, fetch_all_entry>("fetch_all", statement_docs::kFetchAll<BlockingFace>.data()),
    method_kw<kFetchOne, fetch_one_entry>("fetch_one", statement_docs::kFetchOne<BlockingFace>.data()),
    method_kw<kFetchValue, fetch_value_entry>("fetch_value",
                                              statement_docs::kFetchValue<BlockingFace>.data()),
    method_kw<kFetchColumn, fetch_column_entry>("fetch_column",
                                                statement_docs::kFetchColumn<BlockingFace>.data()),
    blocking_stream_method_def(),
    blocking_fetch_arrow_method_def(),
    blocking_arrow_partitions_method_def(),
    blocking_stream_arrow_method_def(),
    method_kw<kExecutebatch, &executebatch<BlockingFace>>("executebatch",
                                                          bulk_docs::kExecutebatch<BlockingFace>.data()),
    method_kw<kBatchExecute, &batch_execute<BlockingFace>>("batch_execute",
                                                           bulk_docs::kBatchExecute<BlockingFace>.data()),
    method_kw<kParallelExecute, &parallel_execute<BlockingFace>>(
        "parallel_execute", bulk_docs::kParallelExecute<BlockingFace>.data()),
    method_kw<kCallProc, &call_proc_method<BlockingFace, &engine_call_proc>>(
        "call_proc", proc_docs::kCallProc<BlockingFace>.data()),
    method_kw<kCallProcArgs, &call_proc_method<BlockingFace, &engine_call_proc_args>>(
        "call_proc_args",
        "call_proc_args($self, schema, proc, params=None, *, timeout=None)\n--\n\n"
        "Variante POSICIONAL de `call_proc` (secuencia en orden ordinal, sin\n"
        "nombres). Valida cada valor contra el tipo/largo declarado del parametro\n"
        "y levanta `ProcValidationError` si hay fallos. Ver `Db2iEngine`."),
    blocking_call_proc_stream_method_def(),
    blocking_call_proc_args_stream_method_def(),
    method_kw<kTableSync, &engine_table_sync<BlockingFace, blocking_engine_class>>("table_sync",
                                                                                   kTableSyncDoc),
    pool_methods::pool_stats_def<BlockingFace>(),
    pool_methods::expire_connections_def<BlockingFace>(),
    pool_methods::server_address_def<BlockingFace>(),
    listener_methods::add_def<BlockingFace>(),
    listener_methods::remove_def<BlockingFace>(),
    kMethodsEnd,
};

// The type stores a BlockingEngineValue in each instance, so its teardown follows that value's
// release order and collector hooks.
PyResult<Ref> build_type() {
    return TypeSpec::for_value<BlockingEngineValue>("BlockingEngine")
        .doc(
            "Engine bloqueante: los metodos de `Db2iEngine` para codigo sin event loop,\n"
            "que devuelven su resultado directamente y esperan sin el GIL. Se crea con\n"
            "`connect` o `from_env`; `close()` cierra su pool.")
        .methods(kMethods)
        .build();
}

}  // namespace

}  // namespace kestrune
