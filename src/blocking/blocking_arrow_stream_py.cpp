// BlockingArrowStream: the synchronous stream of Arrow batches over one query.
// Its producer is the asynchronous stream's (stream/stream_pipe.h), started on
// the process-wide runtime so that the stream outlives its engine: it fetches
// up to max(prefetch_batches, 1) batches ahead, and each __next__ waits for the
// next one with the interpreter lock released. The same stream can be handed
// to any consumer of Arrow's C stream interface (__arrow_c_stream__).
#include "blocking/blocking_arrow_stream_py.h"

#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "arrow/arrow_operations.h"
#include "arrow_read/arrow_c_stream.h"
#include "arrow_read/arrow_methods_py.h"
#include "arrow_read/arrow_objects_py.h"
#include "arrow_read/arrow_reads_py.h"
#include "blocking/blocking_engine_py.h"
#include "blocking/blocking_stream_py.h"
#include "engine/call_limit_py.h"
#include "rows/params_py.h"
#include "runtime/process_runtime.h"

namespace kestrune {

namespace {

using namespace binding;

EngineError handed_over_error() {
    return EngineError::interface(
        "stream_arrow: el stream ya se entrego a un lector de Arrow (__arrow_c_stream__)");
}

struct BlockingArrowKind {
    struct State {
        StreamColumns<ColumnarField> own;
        uint32_t query_timeout = 0;
        const void* holder = nullptr;  // the opening engine's core: whose pool lent the connection
        // Null once handed to a C stream consumer. Freeing the stream without
        // a close asks its producer to cancel.
        std::unique_ptr<ColumnarPipe> pipe;
        std::shared_ptr<StreamProgress> progress;  // none unless asked for

        int gc_traverse(visitproc visit, void* arg) const {
            return progress ? progress->traverse(visit, arg) : 0;
        }
        void gc_clear() noexcept {
            if (progress) progress->clear();
        }
    };

    static constexpr BlockingStreamSpec kInfo{
        "BlockingArrowStream",
        "Iterador sincrono de `ArrowBatch`: cada `__next__` espera su lote con el\n"
        "GIL liberado; el productor lee hasta `prefetch_batches` lotes por adelantado.\n"
        "`close()`, `cancel()`, `with`, `query_timeout` por lote y `__arrow_c_stream__`.",
        "close($self)\n--\n\nCierra el stream: el productor se detiene sin `SQLCancel` y la conexion\n"
        "vuelve al pool en cuanto termina un fetch en curso. Luego `next()` termina la iteracion.",
        "cancel($self)\n--\n\nCancela el stream: `SQLCancel` sobre el statement y la conexion\n"
        "se desconecta (no vuelve al pool). Luego `next()` termina la iteracion."};

    // A batch that cannot become its Python object stays the stream's next one.
    static PyResult<Ref> next(State& v) {
        if (v.progress) {
            if (Ref raised = v.progress->take_raised()) return PyError::from_object(std::move(raised));
        }
        if (!v.pipe) return to_python_exception(handed_over_error());
        std::shared_ptr<PipeConsumer<ColumnarMessage>> consumer = v.pipe->consumer();
        if (consumer->cancelled.load()) return Ref();
        // Interrupted, the stream is cancelled as by cancel().
        ColumnarPipe* pipe = v.pipe.get();
        PyResult<ColumnarDelivery> delivery =
            wait_unlocked(bridge_runtime(),
                          interruptible_once_started(arrow_stream_next(std::move(consumer), v.query_timeout),
                                                     [pipe] { pipe->cancel(); }));
        if (!delivery) return std::move(delivery).error();
        const ColumnarBatch* batch = delivery->peek();
        if (batch == nullptr) return Ref();
        PyResult<Ref> object = arrow_batch_to_python(v.own.columns, *batch);
        if (object) delivery->take();
        return object;
    }
    static uint64_t delivered_rows(PyObject* batch) { return arrow_batch_rows(batch); }
    // The producer stops at its next wait, without SQLCancel; the connection
    // goes back to the pool once a fetch that is running has ended.
    static void close(State& v) {
        if (v.pipe) v.pipe->close();
    }
    // One SQLCancel reaches a fetch that is running, and the connection is
    // disconnected rather than pooled.
    static void cancel(const State& v) {
        if (v.pipe) v.pipe->cancel();
    }
    static std::array<PyMethodDef, 2> methods();
    static std::array<PyGetSetDef, 2> attributes();
};

using Stream = BlockingStream<BlockingArrowKind, blocking_arrow_stream_class>;
using V = Stream::Value;

const Signature kFetchArrow = fetch_arrow_signature("BlockingEngine");
const Signature kArrowPartitions = arrow_partitions_signature("BlockingEngine");
const Signature kStreamArrow = stream_arrow_signature("BlockingEngine");

// The producer starts on the process-wide runtime, so that the stream
// outlives its engine.
PyResult<Ref> open_stream_arrow(const BlockingEngineValue& engine, CoreHandle core,
                                ArrowStreamRequest request, CallLimit limit) {
    const uint64_t rows = request.batch_rows;
    PyResult<HeldColumnar> opened =
        wait_unlocked(engine.runtime.runtime(),
                      bounded(engine_open_arrow_cursor(std::move(core), std::move(request.sql),
                                                       std::move(request.params), request.read, rows),
                              std::move(limit)));
    if (!opened) return std::move(opened).error();
    OpenedColumnarStream stream = start_arrow_stream(bridge_runtime(), std::move(opened).value(), rows,
                                                     engine.options.prefetch_batches);
    std::vector<std::string> names = arrow_field_names(*stream.fields);
    std::shared_ptr<StreamProgress> progress = stream_progress(std::move(request.progress), stream.pipe);
    return new_instance(blocking_arrow_stream_class,
                        V{{{std::move(stream.fields), std::move(names)},
                           engine.options.query_timeout,
                           engine.core.get(),
                           std::make_unique<ColumnarPipe>(std::move(stream.pipe)),
                           std::move(progress)}});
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
    if (auto made = export_pipe_stream(bridge_runtime(), v.own.columns, std::move(pipe), v.query_timeout,
                                       v.holder, stream);
        !made)
        return to_python_exception(std::move(made).error());
    return capsule;
}

const Signature kCStream{"BlockingArrowStream.__arrow_c_stream__()", {"requested_schema"}, 0};

std::array<PyMethodDef, 2> BlockingArrowKind::methods() {
    return {
        method_kw<kCStream, &blocking_arrow_stream_c_stream>(
            "__arrow_c_stream__",
            "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
            "Entrega el resto del resultado como stream de la interfaz PyCapsule de Arrow;\n"
            "cada `get_next` lee un lote sin el GIL. Despues, `next()` da `InterfaceError`."),
        arrow_c_schema_method<V, blocking_arrow_stream_class>(),
    };
}

std::array<PyGetSetDef, 2> BlockingArrowKind::attributes() {
    return arrow_stream_attributes<V, blocking_arrow_stream_class>();
}

using Reads = ArrowReadMethods<BlockingFace, kFetchArrow, kArrowPartitions, kStreamArrow, &open_stream_arrow>;

}  // namespace

ClassCell blocking_arrow_stream_class{"BlockingArrowStream", &Stream::build_type};

PyMethodDef blocking_fetch_arrow_method_def() { return Reads::fetch_arrow(); }
PyMethodDef blocking_arrow_partitions_method_def() { return Reads::arrow_partitions(); }
PyMethodDef blocking_stream_arrow_method_def() { return Reads::stream_arrow(); }

}  // namespace kestrune
