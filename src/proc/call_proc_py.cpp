#include "proc/call_proc_py.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/call_cursor.h"
#include "core/pool.h"
#include "core/proc_catalog.h"
#include "engine/bridge_py.h"
#include "engine/engine_face_py.h"
#include "engine/operations.h"
#include "errors/exceptions_py.h"
#include "proc/proc_args_py.h"
#include "proc/proc_result_py.h"
#include "proc/result_sets_py.h"
#include "runtime/block_on.h"

namespace kestrune {

using namespace binding;

namespace {

enum class ArgStyle { Named, Positional };

const char* method_name(ArgStyle style) { return style == ArgStyle::Named ? "call_proc" : "call_proc_args"; }

// The arguments as the job holds them between the shape check and the binding.
struct ShapedArgs {
    PyObject* dict = nullptr;  // named: the dict, or null for None
    std::vector<Ref> items;    // positional
};

PyResult<ShapedArgs> check_shape(ArgStyle style, PyObject* params) {
    ShapedArgs shaped;
    if (style == ArgStyle::Positional) {
        PyResult<std::vector<Ref>> items = positional_params_argument(params);
        if (!items) return std::move(items).error();
        shaped.items = std::move(items).value();
        return shaped;
    }
    if (params == nullptr || params == Py_None) return shaped;
    if (!PyDict_Check(params)) return proc_params_dict_error();
    shaped.dict = params;
    return shaped;
}

struct CheckedOut {
    HandedOutConnection connection;
    std::vector<ProcParam> params;
};

// Lock released: the checkout, waited for on this thread, then the catalog.
// A failed lookup gives the connection back here, still without the lock.
Result<CheckedOut> checkout_and_lookup(const CoreHandle& core, const std::string& schema,
                                       const std::string& proc) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) throw std::logic_error("call_proc: job outside any runtime");
    Result<HandedOutConnection> checked_out = block_on(*rt, checkout_connection(core->pool));
    if (!checked_out) return std::move(checked_out).error();
    CheckedOut held{std::move(checked_out).value(), {}};
    auto params = lookup_proc_params(held.connection->handle(), schema, proc);
    if (!params) return std::move(params).error();  // `held` gives the connection back
    held.params = std::move(params).value();
    return held;
}

// The job: holds the interpreter lock from start to end, except around the
// checkout with the catalog lookup, the CALL, and each fetch and advance.
struct CallProcTask {
    ProcCallRequest request;
    ArgStyle style;

    PyResult<Ref> operator()() {
        PythonSection python;
        if (!python) return PyError::runtime_error("el interprete se esta cerrando");
        PyResult<Ref> outcome = run();
        // The caller's object goes while the lock is held.
        request.params.reset();
        return outcome;
    }

    PyResult<Ref> run() {
        const char* method = method_name(style);
        PyResult<ShapedArgs> shaped = check_shape(style, request.params.get());
        if (!shaped) return std::move(shaped).error();
        // A name that is no SQL identifier is refused before anything reaches the driver.
        if (Status names = check_call_names(request.schema, request.proc); !names) {
            return to_python_exception(std::move(names).error());
        }
        std::optional<Result<CheckedOut>> held;
        {
            ReleaseGil unlocked;
            held.emplace(checkout_and_lookup(request.core, request.schema, request.proc));
        }
        if (!*held) return to_python_exception(std::move(*held).error());
        CheckedOut& work = held->value();
        if (work.params.empty()) {
            return to_python_exception(EngineError::parameter(
                std::string(method) + ": no se encontro el procedimiento " + request.schema + "." +
                request.proc + " en el catalogo (o no tiene parametros)"));
        }
        PyResult<std::vector<OptionalParam>> values =
            style == ArgStyle::Named
                ? bind_named_args(shaped->dict, work.params)
                : validate_positional_args(shaped->items, work.params, request.schema, request.proc);
        if (!values) return std::move(values).error();
        std::optional<Result<CallCursor>> executed;
        {
            ReleaseGil unlocked;
            executed.emplace(execute_call(work.connection->handle(), request.schema, request.proc,
                                          work.params, values.value()));
            if (!*executed) release_pooled_connection(std::move(work.connection));
        }
        if (!*executed) return to_python_exception(std::move(*executed).error());
        CallCursor cursor = std::move(*executed).value();
        PyResult<Ref> result = build_result(cursor, work.params);
        // The statement goes before its connection returns to the pool.
        drop_call_cursor(std::move(cursor));
        release_pooled_connection(std::move(work.connection));
        return result;
    }

    PyResult<Ref> build_result(CallCursor& cursor, const std::vector<ProcParam>& params) const {
        PyResult<CollectedSets> sets =
            collect_result_sets(cursor, request.strip_char_padding, request.decimal_mode);
        if (!sets) return std::move(sets).error();
        PyResult<Ref> out =
            out_params_dict(params, sets->out_values, request.strip_char_padding, request.decimal_mode);
        if (!out) return out;
        return new_proc_result_object(ProcResultValue{std::move(sets->result_sets), std::move(out).value()});
    }
};

// The task's own failures are Python errors already; only a job that ended
// abnormally comes back as an EngineError.
asio::awaitable<PyResult<Ref>> run_call_job(CallProcTask task) {
    auto job = [task = std::move(task)]() mutable -> Result<PyResult<Ref>> { return task(); };
    auto run = run_job(std::move(job));
    Result<PyResult<Ref>> outcome = co_await std::move(run);
    if (!outcome) co_return to_python_exception(std::move(outcome).error());
    co_return std::move(outcome).value();
}

const Signature kCallProc{"Db2iEngine.call_proc()", {"schema", "proc", "params"}, 2};
const Signature kCallProcArgs{"Db2iEngine.call_proc_args()", {"schema", "proc", "params"}, 2};

}  // namespace

asio::awaitable<PyResult<Ref>> engine_call_proc(ProcCallRequest request) {
    return run_call_job(CallProcTask{std::move(request), ArgStyle::Named});
}

asio::awaitable<PyResult<Ref>> engine_call_proc_args(ProcCallRequest request) {
    return run_call_job(CallProcTask{std::move(request), ArgStyle::Positional});
}

PyMethodDef call_proc_method_def() {
    return method_kw<kCallProc, &call_proc_method<AsyncFace, &engine_call_proc>>(
        "call_proc",
        "call_proc($self, schema, proc, params=None)\n--\n\n"
        "`CALL schema.proc({nombre: valor})` -- ver `proc` para el detalle\n"
        "(dict por nombre + OUT/INOUT devueltos en `ProcResult.out_params`).");
}

PyMethodDef call_proc_args_method_def() {
    return method_kw<kCallProcArgs, &call_proc_method<AsyncFace, &engine_call_proc_args>>(
        "call_proc_args",
        "call_proc_args($self, schema, proc, params=None)\n--\n\n"
        "`CALL schema.proc(val1, val2, ...)` -- variante POSICIONAL del\n"
        "`call_proc`, sin nombres. `params` es una secuencia (`list`/`tuple`) en\n"
        "el mismo orden ordinal que el catalogo (`SQLProcedureColumns`); los OUT\n"
        "van como `None`. Valida cada valor contra el tipo/largo declarado del\n"
        "parametro (largo en tipos de caracter, parseabilidad numerica, bit,\n"
        "fecha) y, si hay fallos, levanta `ProcValidationError` con el mensaje\n"
        "agregado. Los errores internos del procedimiento salen como\n"
        "`QueryError`. Ver `proc`.");
}

}  // namespace kestrune
