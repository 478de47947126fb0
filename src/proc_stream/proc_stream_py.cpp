// ProcStream: the asynchronous stream over the result sets of one CALL, read
// with `async for` as (set_index, rows) pairs; the OUT and INOUT values once
// it is exhausted. The producer and the consumer's step are plain C++
// (proc_stream/proc_stream.h); this file binds the arguments and converts.
#include "proc_stream/proc_stream_py.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "bridge/bridge_py.h"
#include "config/engine_options.h"
#include "engine/call_limit_py.h"
#include "engine/db2i_engine_py.h"
#include "engine/engine_face_py.h"
#include "exceptions/exceptions_py.h"
#include "proc/proc_args_py.h"
#include "proc_stream/proc_stream.h"
#include "rows/values_py.h"
#include "stream/stream_py.h"

namespace kestrune {

namespace {

using namespace binding;

// Lock held, at delivery: (set_index, rows) or StopAsyncIteration.
struct PairBuilder {
    // Copied from the engine options when the stream is made and passed unchanged to row
    // conversion.
    std::string decimal_mode;
    bool strip_char_padding = true;

    // Takes the batch out of the delivery. An empty delivery, as at the end of the stream, raises
    // StopAsyncIteration.
    PyResult<Ref> operator()(ProcDelivery& delivery) {
        const std::vector<CellRow>* rows = delivery.rows.take();
        if (!rows) return stop_async_iteration();
        // Uses the columns carried in the delivery, not the shared state, so a batch still
        // converts correctly after a later set has begun. Example: three rows of set 1 become (1,
        // [row, row, row]).
        PyResult<Ref> list = rows_to_python(*delivery.columns, *rows, strip_char_padding, decimal_mode);
        // A failed conversion or index is returned as it is; the tuple is packed only when both
        // values exist. PyTuple_Pack takes its own references to them.
        if (!list) return list;
        PyResult<Ref> index = unsigned_to_python(delivery.set_index);
        if (!index) return index;
        return checked(PyTuple_Pack(2, index.value().get(), list.value().get()));
    }
    std::size_t weight(const ProcDelivery& delivery) const noexcept {
        // Rows times columns, with one column counted when none are attached. Example: 5000 rows
        // of 8 columns weigh 40000.
        return delivery.rows.row_count() * (delivery.columns ? delivery.columns->size() : 1);
    }
};

// (set_index, rows) pairs over the result sets of one CALL. The OUT values
// and the end are taken by a receive whichever awaitable gave up, so they
// are never lost either.
struct ProcKind {
    using Message = ProcMessage;
    // The stream object keeps the catalog parameters, which give the names and SQL types for
    // out_params, and the state it shares with the consumer step.
    struct Own {
        std::vector<ProcParam> params;  // the catalog's list, for out_params
        std::shared_ptr<ProcStreamShared> shared;
    };

    static constexpr AsyncStreamInfo kInfo{
        "ProcStream", "call_proc_stream",
        "Iterador asincrono de pares `(set_index, filas)` de `call_proc_stream` y\n"
        "`call_proc_args_stream`; `out_params` tiene los OUT cuando se agota.",
        "cancel($self)\n--\n\nCancela el stream: pide a la tarea un "
        "`SQLCancel` REAL sobre el\nstatement y CONSUMIR "
        "la conexion (nunca vuelve al pool).\n\nNO se dropea el receiver aca: "
        "si se dropeara, el `send` pendiente de "
        "la\ntarea fallaria y la tarea saldria por ese camino SIN ejecutar "
        "el\n`SQLCancel`. La senal (`cancel_tx`) "
        "es la unica via."};

    static auto receiver(const Own& own) {
        // Every step shares `own.shared` with the getters, so columns, set_index and out_params
        // follow whatever the receives have consumed.
        return [shared = own.shared](const std::shared_ptr<PipeConsumer<Message>>& consumer) {
            return proc_stream_next(consumer, shared, 0);
        };
    }
    // Only decimal_mode and strip_char_padding are taken from the options; the Own part is not
    // read.
    static PairBuilder converter(const EngineOptions& options, const Own&) {
        return PairBuilder{options.decimal_mode, options.strip_char_padding};
    }
    static std::array<PyMethodDef, 0> methods() { return {}; }
    static std::array<PyGetSetDef, 3> attributes();
};

using Stream = AsyncStream<ProcKind, proc_stream_class>;

enum class ArgStyle { Named, Positional };

// Owns every input of one open. `params` holds a Python reference, so open_proc_stream releases it
// explicitly while the interpreter lock is held.
struct OpenRequest {
    CoreHandle core;
    std::string schema;
    std::string proc;
    Ref params;  // as the caller gave it; None when omitted
    EngineOptions options;
    uint64_t batch_size = 1;
    ArgStyle style = ArgStyle::Named;
};

// Lock held, on the runtime worker: the arguments bound against the catalog.
PyResult<std::vector<OptionalParam>> bind_arguments(const OpenRequest& request,
                                                    std::span<const ProcParam> catalog) {
    // The style alone picks the path: the list/tuple validation against the catalog, or the
    // None/dict lookup by name.
    return bind_call_arguments(request.params.get(), request.style == ArgStyle::Positional, catalog,
                               request.schema, request.proc);
}

// Prefixes the not-found message. Example: a positional open of a missing procedure reads
// "call_proc_args: no se encontro el procedimiento …".
const char* method_name(ArgStyle style) { return style == ArgStyle::Named ? "call_proc" : "call_proc_args"; }

// open_proc_stream / open_proc_stream_args: checkout and catalog, the
// arguments under the lock, the CALL, then the stream.
asio::awaitable<PyResult<Ref>> open_proc_stream(OpenRequest request) {
    auto lookup = proc_stream_catalog(request.core, request.schema, request.proc, method_name(request.style));
    Result<CatalogCheckout> found = co_await std::move(lookup);
    // The core is no longer needed once the lookup is done, because the checkout now carries the
    // connection, the watch and the trace.
    request.core.reset();
    if (!found) co_return to_python_exception(std::move(found).error());
    // Declared outside the section so the result outlives the release of the lock.
    std::optional<PyResult<std::vector<OptionalParam>>> values;
    {
        PythonSection python;
        // Returning here drops `found`, which gives the checked-out connection back.
        if (!python) co_return PyError::runtime_error("el interprete se esta cerrando");
        values.emplace(bind_arguments(request, found->params));
        // The caller's object goes while the lock is held.
        request.params.reset();
    }
    // A refused argument gives the connection back here, without the lock.
    if (!*values) co_return std::move(*values).error();
    // Copied because `found` is moved into the CALL, while the stream still needs the parameters
    // to build out_params.
    std::vector<ProcParam> catalog = found->params;
    auto call =
        proc_stream_call(std::move(found).value(), request.schema, request.proc, std::move(*values).value());
    Result<HeldCall> held = co_await std::move(call);
    if (!held) co_return to_python_exception(std::move(held).error());
    Runtime* rt = co_await current_runtime();
    // Only a coroutine run on a runtime can start the producer; any other use throws.
    if (rt == nullptr) throw std::logic_error("open_proc_stream: awaited outside any runtime");
    // Seeded from the cursor before `held` is moved into the pipe, after which the producer owns
    // the cursor.
    std::shared_ptr<ProcStreamShared> shared = initial_proc_shared(held->cursor());
    const uint64_t prefetch = request.options.prefetch_batches;
    ProcPipe pipe = start_proc_pipe(*rt, std::move(held).value(), request.batch_size, prefetch);
    std::optional<PyResult<Ref>> stream;
    {
        PythonSection python;
        // Without the interpreter the pipe is dropped, which cancels the producer.
        if (!python) co_return PyError::runtime_error("el interprete se esta cerrando");
        stream.emplace(Stream::make(std::move(request.options),
                                    ProcKind::Own{std::move(catalog), std::move(shared)}, std::move(pipe)));
    }
    // The stream object or the error from Stream::make, returned after the lock is released.
    co_return std::move(*stream);
}

PyResult<Ref> open_with_style(PyObject* self, const Args& args, ArgStyle style) {
    // Everything is parsed before any work is started, so a bad schema, proc, batch_size or
    // timeout raises in the call itself and not while iterating. The options are copied, so this
    // stream keeps the values it started with.
    auto me = borrow_db2i_engine(self);
    if (!me) return std::move(me).error();
    auto arguments = proc_stream_arguments(args);
    if (!arguments) return std::move(arguments).error();
    // The timeout keyword is read at argument position 4, just after the four named parameters.
    auto limit = AsyncFace::limit_argument(**me, args, 4);
    if (!limit) return std::move(limit).error();
    EngineOptions options = (*me)->options;
    const uint64_t size = arguments->batch_size_or(options);
    CoreHandle core = limit->core_for((*me)->core);
    return start_operation(
        bounded(open_proc_stream(OpenRequest{std::move(core), std::move(arguments->schema),
                                             std::move(arguments->proc), std::move(arguments->params),
                                             std::move(options), size, style}),
                std::move(limit).value()));
}

}  // namespace

uint64_t ProcStreamArguments::batch_size_or(const EngineOptions& options) const {
    // Falls back to the engine's stream_batch_size, and the result is never below 1. Example:
    // batch_size=0 gives 1, and None with a stream_batch_size of 2000 gives 2000.
    return std::max<uint64_t>(batch_size.value_or(options.stream_batch_size), 1);
}

PyResult<ProcStreamArguments> proc_stream_arguments(const Args& args) {
    auto schema = args.to<std::string>(0);
    if (!schema) return std::move(schema).error();
    auto proc = args.to<std::string>(1);
    if (!proc) return std::move(proc).error();
    // An omitted params becomes None, which both the named and the positional paths treat as no
    // arguments.
    Ref params = args.present(2) ? Ref::borrow(args.get(2)) : none();
    auto batch_size = args.to_optional<uint64_t>(3);
    if (!batch_size) return std::move(batch_size).error();
    return ProcStreamArguments{std::move(schema).value(), std::move(proc).value(), std::move(params),
                               batch_size.value()};
}

PyResult<Ref> db2i_engine_call_proc_stream(PyObject* self, const Args& args) {
    return open_with_style(self, args, ArgStyle::Named);
}

PyResult<Ref> db2i_engine_call_proc_args_stream(PyObject* self, const Args& args) {
    return open_with_style(self, args, ArgStyle::Positional);
}

// Two arguments are required: schema and proc. params and batch_size are optional, and timeout is
// an extra keyword.
const Signature kCallProcStreamSignature{
    "Db2iEngine.call_proc_stream()", {"schema", "proc", "params", "batch_size"}, 2, {{"timeout", false}}};
const Signature kCallProcArgsStreamSignature{"Db2iEngine.call_proc_args_stream()",
                                             {"schema", "proc", "params", "batch_size"},
                                             2,
                                             {{"timeout", false}}};
const char* const kCallProcStreamDoc =
    "call_proc_stream($self, schema, proc, params=None, batch_size=None, *, timeout=None)\n--\n\n"
    "Streaming de un `CALL` con params por NOMBRE (`dict`): devuelve un\n"
    "`ProcStream` que itera `(set_index, list[Row])` por lotes sin\n"
    "materializar todos los result sets. Los OUT/INOUT quedan en\n"
    "`stream.out_params` tras agotar. La metadata y el dict se validan\n"
    "eager (en el call, no iterando).";
const char* const kCallProcArgsStreamDoc =
    "call_proc_args_stream($self, schema, proc, params=None, batch_size=None, *, timeout=None)\n--\n\n"
    "Streaming de un `CALL` POSICIONAL (`list`/`tuple` en orden ordinal):\n"
    "devuelve un `ProcStream` de `(set_index, list[Row])`. Valida eager\n"
    "contra el catalogo (`ProcValidationError` en el call); los OUT/INOUT\n"
    "quedan en `stream.out_params` tras agotar.";

namespace {

// ---- Getters ----------------------------------------------------------------------

PyResult<Ref> proc_stream_columns(const Stream::Value& v) {
    // The names are copied under the mutex and converted after it is released, so the mutex is
    // never held during a Python allocation.
    std::vector<std::string> names;
    {
        std::lock_guard lock(v.own.shared->mutex);
        names = v.own.shared->names;
    }
    return column_names_to_python(names);
}

PyResult<Ref> proc_stream_set_index(const Stream::Value& v) {
    uint64_t index = 0;
    {
        std::lock_guard lock(v.own.shared->mutex);
        index = v.own.shared->set_index;
    }
    return unsigned_to_python(index);
}

PyResult<Ref> proc_stream_out_params(const Stream::Value& v) {
    std::optional<std::vector<OutValue>> values;
    {
        std::lock_guard lock(v.own.shared->mutex);
        // The OUT values are copied only once `done` is set. Before that the getter raises
        // InterfaceError instead of returning a partial dict.
        if (v.own.shared->done) values = v.own.shared->out_values;
    }
    if (!values) {
        return to_python_exception(
            EngineError::interface("call_proc_stream: out_params solo disponible tras agotar el stream "
                                   "(drenar todos los result sets)"));
    }
    // Each read converts the stored values afresh, using the catalog for the names and the SQL
    // types.
    return out_params_dict(v.own.params, *values, v.options.strip_char_padding, v.options.decimal_mode);
}

}  // namespace

// The three getters read only `own.shared` (and the catalog for out_params), so they reflect the
// last step the consumer finished.
std::array<PyGetSetDef, 3> ProcKind::attributes() {
    return {
        attribute<&stream_getter<Stream::Value, proc_stream_class, &proc_stream_columns>>(
            "columns", "Columnas del result set actual."),
        attribute<&stream_getter<Stream::Value, proc_stream_class, &proc_stream_set_index>>(
            "set_index", "Indice (0-based) del result set actual entre los entregados."),
        attribute<&stream_getter<Stream::Value, proc_stream_class, &proc_stream_out_params>>(
            "out_params",
            "OUT/INOUT del procedimiento. Solo disponible tras agotar el stream;\n"
            "si no, levanta `InterfaceError` (nunca parcial)."),
    };
}

// The Python type is built through Stream::build_type from ProcKind's info, converter and
// attributes.
ClassCell proc_stream_class{"ProcStream", &Stream::build_type};

}  // namespace kestrune
