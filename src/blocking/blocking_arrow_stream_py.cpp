// BlockingArrowStream: the synchronous stream of Arrow batches over one query.
// Its producer is the asynchronous stream's (stream/stream_pipe.h), started on
// the process-wide runtime so that the stream outlives its engine: it fetches
// up to max(prefetch_batches, 1) batches ahead, and each __next__ waits for the
// next one with the interpreter lock released. The same stream can be handed
// to any consumer of Arrow's C stream interface (__arrow_c_stream__).
#include "blocking/blocking_arrow_stream_py.h"

#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "blocking/blocking_engine_py.h"
#include "columnar/arrow_c_stream.h"
#include "columnar/arrow_methods_py.h"
#include "columnar/arrow_objects_py.h"
#include "columnar/arrow_operations.h"
#include "columnar/arrow_stream_py.h"
#include "engine/bridge_runtime.h"
#include "engine/call_limit_py.h"
#include "rows/params_py.h"
#include "runtime/fork.h"
#include "stream/stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell blocking_arrow_stream_class{"BlockingArrowStream", &build_type};

namespace {

struct BlockingArrowStreamValue {
    std::shared_ptr<const std::vector<ColumnarField>> fields;
    std::vector<std::string> column_names;
    uint32_t query_timeout = 0;
    const void* holder = nullptr;  // the opening engine's core: whose pool lent the connection
    // Null once handed to a C stream consumer. Freeing the stream without a
    // close asks its producer to cancel.
    std::unique_ptr<ColumnarPipe> pipe;
    ProcessStamp origin{};  // see binding/class.h
};

using V = BlockingArrowStreamValue;

const Signature kFetchArrow = fetch_arrow_signature("BlockingEngine");
const Signature kArrowPartitions = arrow_partitions_signature("BlockingEngine");
const Signature kStreamArrow = stream_arrow_signature("BlockingEngine");

PyResult<Ref> blocking_engine_stream_arrow(PyObject* self, const Args& args) {
    auto me = borrow_blocking_engine(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto batch_rows = args.to_optional<uint64_t>(2);
    if (!batch_rows) return std::move(batch_rows).error();
    auto decimals = decimals_argument(args, 3, "stream_arrow");
    if (!decimals) return std::move(decimals).error();
    if (auto guard = ensure_no_running_loop(); !guard) return std::move(guard).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    auto limit = BlockingFace::limit_argument(**me, args, 4);
    if (!limit) return std::move(limit).error();
    limit->name_statement(sql.value());
    const BlockingEngineValue& engine = **me;
    const uint64_t rows = std::max<uint64_t>(batch_rows.value().value_or(kArrowBatchRows), 1);
    const ColumnarReadOptions read{engine.options.strip_char_padding, decimals.value()};
    CoreHandle core = limit->core_for(engine.core);
    PyResult<HeldColumnar> opened = wait_unlocked(
        engine.runtime.runtime(), bounded(engine_open_arrow_cursor(std::move(core), std::move(sql).value(),
                                                                   std::move(params).value(), read, rows),
                                          std::move(limit).value()));
    if (!opened) return std::move(opened).error();
    OpenedColumnarStream stream = start_arrow_stream(bridge_runtime(), std::move(opened).value(), rows,
                                                     engine.options.prefetch_batches);
    std::vector<std::string> names = arrow_field_names(*stream.fields);
    return new_instance(blocking_arrow_stream_class,
                        V{std::move(stream.fields), std::move(names), engine.options.query_timeout,
                          engine.core.get(), std::make_unique<ColumnarPipe>(std::move(stream.pipe))});
}

EngineError handed_over_error() {
    return EngineError::interface(
        "stream_arrow: el stream ya se entrego a un lector de Arrow (__arrow_c_stream__)");
}

// An empty Ref ends the iteration. The borrow stays taken while the lock is
// released, so a second thread gets "Already borrowed" at once. A batch that
// cannot become its Python object stays the stream's next one.
PyResult<Ref> blocking_arrow_stream_next(PyObject* self) {
    auto me = borrow_exclusive<V>(self, blocking_arrow_stream_class);
    if (!me) return std::move(me).error();
    V& v = **me;
    if (!v.pipe) return to_python_exception(handed_over_error());
    std::shared_ptr<PipeConsumer<ColumnarMessage>> consumer = v.pipe->consumer();
    if (consumer->cancelled.load()) return Ref();
    // Interrupted, the stream is cancelled as by cancel().
    ColumnarPipe* pipe = v.pipe.get();
    PyResult<ColumnarDelivery> delivery = wait_unlocked(
        bridge_runtime(), interruptible_once_started(arrow_stream_next(std::move(consumer), v.query_timeout),
                                                     [pipe] { pipe->cancel(); }));
    if (!delivery) return std::move(delivery).error();
    const ColumnarBatch* batch = delivery->peek();
    if (batch == nullptr) return Ref();
    PyResult<Ref> object = arrow_batch_to_python(v.fields, *batch);
    if (object) delivery->take();
    return object;
}

// close(), __exit__: the producer stops at its next wait, without SQLCancel;
// the connection goes back to the pool once a fetch that is running has ended.
PyResult<Ref> blocking_arrow_stream_close(PyObject* self) {
    auto me = borrow_exclusive_anywhere<V>(self, blocking_arrow_stream_class);
    if (!me) return std::move(me).error();
    if ((*me)->origin.here() && (*me)->pipe) (*me)->pipe->close();
    return none();
}

PyResult<Ref> blocking_arrow_stream_exit(PyObject* self, const Args&) {
    return blocking_arrow_stream_close(self);
}

// cancel(): one SQLCancel reaches a fetch that is running, and the
// connection is disconnected rather than pooled.
PyResult<Ref> blocking_arrow_stream_cancel(PyObject* self) {
    auto me = borrow_shared_anywhere<V>(self, blocking_arrow_stream_class);
    if (!me) return std::move(me).error();
    if ((*me)->origin.here() && (*me)->pipe) (*me)->pipe->cancel();
    return none();
}

PyResult<Ref> blocking_arrow_stream_c_schema(PyObject* self) {
    auto me = borrow_shared<V>(self, blocking_arrow_stream_class);
    if (!me) return std::move(me).error();
    return arrow_schema_capsule(*(*me)->fields);
}

// __arrow_c_stream__(requested_schema=None): the unread rest of the result,
// moved into a C stream; the types stay those the result was read with.
PyResult<Ref> blocking_arrow_stream_c_stream(PyObject* self, const Args&) {
    auto me = borrow_exclusive<V>(self, blocking_arrow_stream_class);
    if (!me) return std::move(me).error();
    V& v = **me;
    if (!v.pipe) return to_python_exception(handed_over_error());
    if (v.pipe->consumer()->cancelled.load())
        return to_python_exception(
            EngineError::interface("stream_arrow: el stream esta cerrado o cancelado"));
    // The capsule first, around a stream that holds nothing yet: the pipe
    // leaves the stream only once nothing can fail.
    auto* stream = new ArrowArrayStream{};
    PyResult<Ref> capsule = arrow_stream_capsule(stream);
    if (!capsule) return capsule;
    ColumnarPipe pipe = std::move(*v.pipe);
    v.pipe.reset();
    if (auto made = export_pipe_stream(bridge_runtime(), v.fields, std::move(pipe), v.query_timeout, v.holder,
                                       stream);
        !made)
        return to_python_exception(std::move(made).error());
    return capsule;
}

const Signature kExit{"BlockingArrowStream.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};
const Signature kCStream{"BlockingArrowStream.__arrow_c_stream__()", {"requested_schema"}, 0};

PyMethodDef kMethods[] = {
    method_noargs<&blocking_arrow_stream_close>(
        "close",
        "close($self)\n--\n\nCierra el stream: el productor se detiene sin `SQLCancel` y la conexion\n"
        "vuelve al pool en cuanto termina un fetch en curso. Luego `next()` termina la iteracion."),
    method_noargs<&blocking_arrow_stream_cancel>(
        "cancel",
        "cancel($self)\n--\n\nCancela el stream: `SQLCancel` sobre el statement y la conexion\n"
        "se desconecta (no vuelve al pool). Luego `next()` termina la iteracion."),
    method_noargs<&stream_self<V, blocking_arrow_stream_class>>("__enter__", "__enter__($self)\n--\n\n"),
    method_kw<kExit, &blocking_arrow_stream_exit>(
        "__exit__", "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    method_kw<kCStream, &blocking_arrow_stream_c_stream>(
        "__arrow_c_stream__",
        "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
        "Entrega el resto del resultado como stream de la interfaz PyCapsule de Arrow;\n"
        "cada `get_next` lee un lote sin el GIL. Despues, `next()` da `InterfaceError`."),
    method_noargs<&blocking_arrow_stream_c_schema>("__arrow_c_schema__",
                                                   "__arrow_c_schema__($self)\n--\n\nEl esquema de los lotes "
                                                   "(interfaz PyCapsule de Arrow), sin leer filas."),
    kMethodsEnd,
};

PyGetSetDef kAttributes[] = {
    attribute<&stream_columns<V, blocking_arrow_stream_class>>("columns", kColumnNamesDoc),
    attribute<&pyarrow_schema_of>(
        "schema",
        "El esquema de Arrow de los lotes como `pyarrow.Schema` (necesita pyarrow),\n"
        "desde la apertura y tambien para un resultado vacio; no lee filas."),
    kAttributesEnd,
};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<V>("BlockingArrowStream")
        .doc(
            "Iterador sincrono de `ArrowBatch`: cada `__next__` espera su lote con el\n"
            "GIL liberado; el productor lee hasta `prefetch_batches` lotes por adelantado.\n"
            "`close()`, `cancel()`, `with`, `query_timeout` por lote y `__arrow_c_stream__`.")
        .methods(kMethods)
        .attributes(kAttributes)
        .slot(Py_tp_iter, unary_slot<&stream_self<V, blocking_arrow_stream_class>>())
        .slot(Py_tp_iternext, unary_slot<&blocking_arrow_stream_next>())
        .build();
}

}  // namespace

PyMethodDef blocking_fetch_arrow_method_def() {
    return method_kw<kFetchArrow, &fetch_arrow_method<BlockingFace>>("fetch_arrow", kFetchArrowDoc.data());
}

PyMethodDef blocking_arrow_partitions_method_def() {
    return method_kw<kArrowPartitions, &arrow_partitions_method<BlockingFace>>("arrow_partitions",
                                                                               kArrowPartitionsDoc);
}

PyMethodDef blocking_stream_arrow_method_def() {
    return method_kw<kStreamArrow, &blocking_engine_stream_arrow>("stream_arrow", kStreamArrowDoc);
}

}  // namespace kestrune
