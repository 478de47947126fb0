// BatchStream: the asynchronous stream over one query, read with `async for`
// in batches of row dicts. The producer and the consumer's step are plain C++
// (stream/batch_stream.h); this file converts arguments and rows.
#include "stream/batch_stream_py.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "config/engine_options.h"
#include "engine/bridge_py.h"
#include "engine/call_limit_py.h"
#include "engine/db2i_engine_py.h"
#include "engine/engine_face_py.h"
#include "exceptions/exceptions_py.h"
#include "rows/params_py.h"
#include "rows/values_py.h"
#include "runtime/fork.h"
#include "stream/batch_stream.h"
#include "stream/stream_feed_py.h"
#include "stream/stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell batch_stream_class{"BatchStream", &build_type};

namespace {

// The value inside a BatchStream object.
struct BatchStreamValue {
    EngineOptions options;  // a copy taken when the stream was opened
    std::shared_ptr<const std::vector<ColumnDesc>> columns;
    std::vector<std::string> column_names;
    // Freeing the stream without a close asks its producer to cancel.
    BatchPipe pipe;
    // Hands the batches to the awaitables of __anext__.
    Ref feed;
    ProcessStamp origin{};  // see binding/class.h

    int gc_traverse(visitproc visit, void* arg) const { return visit_refs(visit, arg, feed); }
    void gc_clear() noexcept { feed.reset(); }
};

PyResult<ExclusiveBorrow<BatchStreamValue>> borrow_stream_exclusive(PyObject* self) {
    return borrow_exclusive<BatchStreamValue>(self, batch_stream_class);
}

// Lock held, at delivery: the batch becomes a list of row dicts, the end
// StopAsyncIteration.
struct BatchObjectBuilder {
    std::shared_ptr<const std::vector<ColumnDesc>> columns;
    std::string decimal_mode;
    bool strip_char_padding = true;

    PyResult<Ref> operator()(BatchDelivery& delivery) {
        const std::vector<CellRow>* rows = delivery.take();
        if (!rows) return stop_async_iteration();
        return rows_to_python(*columns, *rows, strip_char_padding, decimal_mode);
    }
    std::size_t weight(const BatchDelivery& delivery) const noexcept {
        return delivery.row_count() * columns->size();
    }
};

// ---- Opening ----------------------------------------------------------------------

// Lock held, at delivery: the opened stream becomes its object. An opening
// whose awaitable was cancelled is dropped unconverted, which cancels its
// producer like any stream freed without a close.
struct StreamObjectBuilder {
    EngineOptions options;

    PyResult<Ref> operator()(OpenedBatchStream& opened) {
        auto columns = std::make_shared<const std::vector<ColumnDesc>>(std::move(opened.columns));
        std::vector<std::string> names = column_names(*columns);
        // The feed's receives wait without a limit: query_timeout bounds
        // each awaitable's own wait instead, so a late batch is kept.
        StartReceive start = [consumer = opened.pipe.consumer(),
                              convert = BatchObjectBuilder{columns, options.decimal_mode,
                                                           options.strip_char_padding}](LoopBinding loop,
                                                                                        Ref sink) {
            return spawn_to_sink(std::move(loop), std::move(sink), batch_stream_next(consumer, 0), convert);
        };
        PyResult<Ref> feed = new_stream_feed(std::move(start));
        if (!feed) return feed;
        return new_instance(batch_stream_class,
                            BatchStreamValue{options, std::move(columns), std::move(names),
                                             std::move(opened.pipe), std::move(feed).value()});
    }
};

}  // namespace

PyResult<Ref> db2i_engine_stream(PyObject* self, const Args& args) {
    auto me = borrow_db2i_engine(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    PyObject* params_object = args.get(1);
    auto batch_size = args.to_optional<uint64_t>(2);
    if (!batch_size) return std::move(batch_size).error();
    auto params = check_params_argument(params_object);
    if (!params) return std::move(params).error();
    // The limit bounds the opening; the batches are bounded by query_timeout.
    // Its errors name the method as called: stream or stream_batches.
    auto limit = AsyncFace::limit_argument(**me, args, 3);
    if (!limit) return std::move(limit).error();
    limit->name_statement(sql.value());
    EngineOptions options = (*me)->options;
    // A batch size of 0 would end the stream at its first fetch, as if the
    // result were empty: it counts as 1.
    const uint64_t size = std::max<uint64_t>(batch_size.value().value_or(options.stream_batch_size), 1);
    const uint64_t prefetch = options.prefetch_batches;
    CoreHandle core = limit->core_for((*me)->core);
    return start_operation(bounded(open_batch_stream(std::move(core), std::move(sql).value(),
                                                     std::move(params).value(), size, prefetch),
                                   std::move(limit).value()),
                           StreamObjectBuilder{std::move(options)});
}

namespace {

// ---- Iteration --------------------------------------------------------------------

PyResult<Ref> batch_stream_anext(PyObject* self) {
    auto me = borrow_stream_exclusive(self);
    if (!me) return std::move(me).error();
    const BatchStreamValue& v = **me;
    if (v.pipe.consumer()->cancelled.load()) return ended_stream_step();
    return next_from_feed(v.feed.get(), v.options.query_timeout, "stream_batches");
}

// ---- Members ----------------------------------------------------------------------

const Signature kAexit{"BatchStream.__aexit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

using V = BatchStreamValue;

PyMethodDef kMethods[] = {
    method_noargs<&stream_cancel<V, batch_stream_class>>(
        "cancel",
        "cancel($self)\n--\n\nCancela el stream: pide a la tarea de prefetch "
        "un `SQLCancel` REAL\nsobre el statement y "
        "CONSUMIR la conexion (nunca vuelve al pool).\nSeguro de llamar "
        "mientras un `__anext__` esta en curso; el "
        "proximo\n`__anext__` sale con StopAsyncIteration.\n\nNO se dropea "
        "el receiver aca: si se dropeara, el `send` "
        "pendiente de la\ntarea fallaria y la tarea saldria por ese camino "
        "SIN ejecutar el\n`SQLCancel`. La senal "
        "(`cancel_tx`) es la unica via."),
    method_noargs<&stream_aclose<V, batch_stream_class>>("aclose", kStreamAcloseDoc),
    method_noargs<&stream_aenter<V, batch_stream_class>>("__aenter__", "__aenter__($self)\n--\n\n"),
    method_kw<kAexit, &stream_aexit<V, batch_stream_class>>(
        "__aexit__", "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef kAttributes[] = {
    attribute<&stream_columns<V, batch_stream_class>>("columns", kColumnNamesDoc),
    kAttributesEnd,
};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<BatchStreamValue>("BatchStream")
        .doc(
            "Iterador asincrono de lotes (listas de filas) de `stream`; lee por adelantado\n"
            "hasta `prefetch_batches` lotes. `aclose()`, `cancel()` y `async with` lo terminan.")
        .methods(kMethods)
        .attributes(kAttributes)
        .slot(Py_am_aiter, unary_slot<&stream_self<V, batch_stream_class>>())
        .slot(Py_am_anext, unary_slot<&batch_stream_anext>())
        .build();
}

}  // namespace

}  // namespace kestrune
