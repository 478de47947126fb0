#include "proc/call_proc_py.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bridge/bridge_py.h"
#include "core/call_cursor.h"
#include "core/call_watch.h"
#include "core/pool.h"
#include "core/proc_catalog.h"
#include "engine/engine_face_py.h"
#include "engine/operations.h"
#include "exceptions/exceptions_py.h"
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

// Lock released: the checkout, waited for on this thread.
Result<HandedOutConnection> checkout_here(const CoreHandle& core) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) throw std::logic_error("call_proc: job outside any runtime");
    return block_on(*rt, call_checkout(core));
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
        std::optional<Result<HandedOutConnection>> checked;
        {
            ReleaseGil unlocked;
            checked.emplace(checkout_here(request.core));
        }
        if (!*checked) return to_python_exception(std::move(*checked).error());
        HandedOutConnection& connection = checked->value();
        // The call's statements are watched until the connection goes back;
        // on the early returns below its destructor lets go before `checked`
        // gives the connection back.
        CallWatch::Job watched(request.core->watch, &connection);
        // Without the lock, and once the watch has let go of the connection.
        auto give_back = [&] {
            watched.end();
            release_pooled_connection(std::move(connection));
        };
        std::optional<Result<std::vector<ProcParam>>> looked_up;
        {
            ReleaseGil unlocked;
            looked_up.emplace(lookup_proc_params(connection->handle(), request.schema, request.proc));
            if (!*looked_up) give_back();
        }
        if (!*looked_up) return to_python_exception(std::move(*looked_up).error());
        const std::vector<ProcParam>& params = looked_up->value();
        name_call(request.core->trace, request.schema, request.proc, params.size());
        if (params.empty()) {
            return to_python_exception(EngineError::parameter(
                std::string(method) + ": no se encontro el procedimiento " + request.schema + "." +
                request.proc + " en el catalogo (o no tiene parametros)"));
        }
        PyResult<std::vector<OptionalParam>> values =
            style == ArgStyle::Named
                ? bind_named_args(shaped->dict, params)
                : validate_positional_args(shaped->items, params, request.schema, request.proc);
        if (!values) return std::move(values).error();
        std::optional<Result<CallCursor>> executed;
        {
            ReleaseGil unlocked;
            executed.emplace(
                execute_call(connection->handle(), request.schema, request.proc, params, values.value()));
            if (!*executed) give_back();
        }
        if (!*executed) return to_python_exception(std::move(*executed).error());
        CallCursor cursor = std::move(*executed).value();
        PyResult<Ref> result = build_result(cursor, params);
        // The statement goes before its connection returns to the pool.
        drop_call_cursor(std::move(cursor));
        give_back();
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

const Signature kCallProc{"Db2iEngine.call_proc()", {"schema", "proc", "params"}, 2, {{"timeout", false}}};
const Signature kCallProcArgs{
    "Db2iEngine.call_proc_args()", {"schema", "proc", "params"}, 2, {{"timeout", false}}};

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
        "call_proc($self, schema, proc, params=None, *, timeout=None)\n--\n\n"
        "`CALL schema.proc({nombre: valor})` -- ver `proc` para el detalle\n"
        "(dict por nombre + OUT/INOUT devueltos en `ProcResult.out_params`).");
}

PyMethodDef call_proc_args_method_def() {
    return method_kw<kCallProcArgs, &call_proc_method<AsyncFace, &engine_call_proc_args>>(
        "call_proc_args",
        "call_proc_args($self, schema, proc, params=None, *, timeout=None)\n--\n\n"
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
