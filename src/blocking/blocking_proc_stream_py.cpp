// BlockingProcStream: the synchronous stream over the result sets of one
// CALL, read as (set_index, rows) pairs; the OUT and INOUT values once it is
// exhausted. The opening and every __next__ wait with the interpreter lock
// released for jobs on the engine's runtime; the stream owns its connection
// and call cursor alone between them.
#include "blocking/blocking_proc_stream_py.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "blocking/blocking_engine_py.h"
#include "blocking/blocking_stream_py.h"
#include "engine/call_limit_py.h"
#include "proc/proc_args_py.h"
#include "proc_stream/proc_stream.h"
#include "proc_stream/proc_stream_py.h"
#include "rows/values_py.h"

namespace kestrune {

namespace {

using namespace binding;

struct BlockingProcKind {
    struct State {
        RuntimeHandle runtime;                  // the opening engine's
        std::vector<ProcParam> catalog_params;  // names the OUT and INOUT values
        EngineOptions options;                  // a copy taken at the open
        std::vector<ColumnDesc> column_descs;   // of the current result set
        std::vector<std::string> column_names;
        std::optional<std::vector<OutValue>> out_values;  // once the end was reached
        // Empty while a job holds it, and after the end, close() or an error.
        // Released statement first.
        HeldCall cursor;
        // Walks the result sets: the first step reports the current set (or
        // the end), later ones fetch, moving on to the next set when one runs dry.
        ProcStep step;
        uint64_t set_index = 0;
    };

    static constexpr BlockingStreamSpec kInfo{
        "BlockingProcStream",
        "Iterador sincrono por lotes sobre un `CALL` multi-result-set. Itera\n"
        "`(set_index, list[Row])`; los sets vacios se saltan. `out_params` estricto\n"
        "tras agotar. RAM acotada a un lote (el cursor nunca materializa todo).",
        "close($self)\n--\n\n"
        "Cierra el stream sin agotar: libera el statement y devuelve la\n"
        "conexion al pool. `out_params` queda no disponible (estricto).",
        /*cancel=*/nullptr, /*context_manager=*/false};

    static PyResult<Ref> next(State& v);
    static void close(State& v) { v.cursor.release(); }
    static std::array<PyMethodDef, 0> methods() { return {}; }
    static std::array<PyGetSetDef, 3> attributes();
};

using Stream = BlockingStream<BlockingProcKind, blocking_proc_stream_class>;
using Value = Stream::Value;

// ---- Opening ----------------------------------------------------------------------

template <bool Positional>
PyResult<Ref> open_blocking_proc_stream(PyObject* self, const Args& args) {
    auto me = borrow_blocking_engine(self);
    if (!me) return std::move(me).error();
    auto arguments = proc_stream_arguments(args);
    if (!arguments) return std::move(arguments).error();
    if (auto guard = ensure_no_running_loop(); !guard) return std::move(guard).error();
    auto limit = BlockingFace::limit_argument(**me, args, 4);
    if (!limit) return std::move(limit).error();
    const BlockingEngineValue& engine = **me;
    Runtime& rt = engine.runtime.runtime();
    const std::string& schema = arguments->schema;
    const std::string& proc = arguments->proc;

    // The limit spans the lookup and the CALL, with the arguments bound in between.
    const auto started = std::chrono::steady_clock::now();
    // The listeners hear of the opening once, at its end: of the lookup only
    // when it fails.
    CoreHandle core = limit->core_for(engine.core);
    std::shared_ptr<CallTrace> trace = std::move(limit->trace);
    PyResult<CatalogCheckout> found =
        wait_unlocked(rt, bounded(proc_stream_catalog(std::move(core), schema, proc,
                                                      Positional ? "call_proc_args" : "call_proc"),
                                  *limit));
    if (!found) {
        PyResult<Ref> failed = std::move(found).error();
        return trace ? reported(std::move(failed), *trace) : std::move(failed);
    }
    // A refused argument drops the checkout, which gives the connection back.
    auto values = bind_call_arguments(arguments->params.get(), Positional, found->params, schema, proc);
    if (!values) return std::move(values).error();
    std::vector<ProcParam> catalog = found->params;
    CallLimit rest =
        limit->rest(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    found->watch = rest.watch;
    rest.trace = std::move(trace);
    PyResult<HeldCall> held = wait_unlocked(
        rt, bounded(proc_stream_call(std::move(found).value(), schema, proc, std::move(values).value()),
                    std::move(rest)));
    if (!held) return std::move(held).error();

    std::vector<ColumnDesc> columns = held->cursor().columns();
    std::vector<std::string> names = column_names(columns);
    return new_instance(blocking_proc_stream_class,
                        Value{{engine.runtime.handle(), std::move(catalog), engine.options,
                               std::move(columns), std::move(names), std::nullopt, std::move(held).value(),
                               ProcStep{arguments->batch_size_or(engine.options), false}, 0}});
}

const Signature kCallProcStream{
    "BlockingEngine.call_proc_stream()", {"schema", "proc", "params", "batch_size"}, 2, {{"timeout", false}}};
const Signature kCallProcArgsStream{"BlockingEngine.call_proc_args_stream()",
                                    {"schema", "proc", "params", "batch_size"},
                                    2,
                                    {{"timeout", false}}};

// ---- Iteration --------------------------------------------------------------------

// (set_index, rows) of the next non-empty batch; an empty Ref ends the
// iteration. Result sets without rows are passed over within the same call.
PyResult<Ref> BlockingProcKind::next(State& v) {
    for (;;) {
        RuntimeHandle runtime = v.runtime;
        auto event = blocking_stream_step(*runtime, v.cursor, [step = &v.step](HeldCall& held) {
            // The stream's own step, which stays borrowed while the job runs.
            return (*step)(held);
        });
        if (!event) return std::move(event).error();
        if (!*event) return Ref();
        if (auto* rows = std::get_if<RowsEvent>(&**event)) {
            PyResult<Ref> list = rows_to_python(v.column_descs, rows->rows, v.options.strip_char_padding,
                                                v.options.decimal_mode);
            if (!list) return list;
            PyResult<Ref> index = unsigned_to_python(v.set_index);
            if (!index) return index;
            return checked(PyTuple_Pack(2, index.value().get(), list.value().get()));
        }
        if (auto* set = std::get_if<NewSetEvent>(&**event)) {
            v.column_descs = std::move(set->columns);
            v.column_names = column_names(v.column_descs);
            v.set_index = set->set_index;
            continue;
        }
        v.out_values = std::move(std::get<DoneEvent>(**event).out_values);
        return Ref();
    }
}

// ---- Getters ----------------------------------------------------------------------

PyResult<Ref> blocking_proc_stream_set_index(const Value& v) { return unsigned_to_python(v.set_index); }

PyResult<Ref> blocking_proc_stream_out_params(const Value& v) {
    if (!v.out_values) {
        return to_python_exception(
            EngineError::interface("call_proc_stream: out_params solo disponible tras agotar el stream "
                                   "(drenar todos los result sets)"));
    }
    return out_params_dict(v.catalog_params, *v.out_values, v.options.strip_char_padding,
                           v.options.decimal_mode);
}

std::array<PyGetSetDef, 3> BlockingProcKind::attributes() {
    return {
        attribute<&stream_columns<Value, blocking_proc_stream_class>>("columns",
                                                                      "Columnas del result set actual."),
        attribute<&stream_getter<Value, blocking_proc_stream_class, &blocking_proc_stream_set_index>>(
            "set_index", "Indice (0-based) del result set actual entre los entregados."),
        attribute<&stream_getter<Value, blocking_proc_stream_class, &blocking_proc_stream_out_params>>(
            "out_params", "OUT/INOUT del procedimiento. Solo tras agotar; si no, `InterfaceError`."),
    };
}

}  // namespace

ClassCell blocking_proc_stream_class{"BlockingProcStream", &Stream::build_type};

PyMethodDef blocking_call_proc_stream_method_def() {
    return method_kw<kCallProcStream, &open_blocking_proc_stream<false>>(
        "call_proc_stream",
        "call_proc_stream($self, schema, proc, params=None, batch_size=None, *, timeout=None)\n--\n\n"
        "Streaming sync de un `CALL` con params por NOMBRE: devuelve un\n"
        "`BlockingProcStream` iterable de `(set_index, list[Row])` por lotes.\n"
        "Los OUT/INOUT quedan en `stream.out_params` tras agotar.");
}

PyMethodDef blocking_call_proc_args_stream_method_def() {
    return method_kw<kCallProcArgsStream, &open_blocking_proc_stream<true>>(
        "call_proc_args_stream",
        "call_proc_args_stream($self, schema, proc, params=None, batch_size=None, *, timeout=None)\n--\n\n"
        "Streaming sync de un `CALL` POSICIONAL: devuelve un\n"
        "`BlockingProcStream` de `(set_index, list[Row])`. Valida eager\n"
        "(`ProcValidationError` en el call); OUT en `out_params` tras agotar.");
}

}  // namespace kestrune
