/*
 * Exposes the engine's `stream_arrow` method and the Python `ArrowBatchStream` async iterator it
 * returns, plus method entries for `fetch_arrow` and `arrow_partitions`.
 * `db2i_engine_stream_arrow` validates the arguments and opens a columnar stream bounded by the
 * caller's limit. `ArrowStreamBuilder` then wraps the opened pipe in a stream feed and a new
 * instance. Each `__anext__` awaits the feed, whose receive closure pulls one batch from the pipe
 * consumer. `ArrowBatchBuilder` turns that batch into an `ArrowBatch`, or into
 * `StopAsyncIteration` at the end. A cancel sets the consumer's flag, which ends iteration without
 * touching the feed.
 */
#include "columnar/arrow_stream_py.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "columnar/arrow_methods_py.h"
#include "columnar/arrow_objects_py.h"
#include "columnar/arrow_operations.h"
#include "config/engine_options.h"
#include "engine/bridge_py.h"
#include "engine/db2i_engine_py.h"
#include "engine/engine_face_py.h"
#include "rows/params_py.h"
#include "runtime/fork.h"
#include "stream/stream_feed_py.h"
#include "stream/stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell arrow_batch_stream_class{"ArrowBatchStream", &build_type};

// `sql` is the one required positional; every keyword here is flagged false, whereas
// `arrow_partitions` flags `partition_on` and `partitions` true.
Signature fetch_arrow_signature(std::string_view engine) {
    return {std::string(engine) + ".fetch_arrow()",
            {"sql", "params"},
            1,
            {{"decimals", false},
             {"partition_on", false},
             {"partitions", false},
             {"timeout", false},
             {"progress", false}}};
}

Signature arrow_partitions_signature(std::string_view engine) {
    return {std::string(engine) + ".arrow_partitions()",
            {"sql", "params"},
            1,
            {{"partition_on", true}, {"partitions", true}, {"decimals", false}, {"timeout", false}}};
}

// Argument indices used by `db2i_engine_stream_arrow` follow this order: 0 sql, 1 params, 2
// batch_rows, 3 decimals, 4 timeout.
Signature stream_arrow_signature(std::string_view engine) {
    return {std::string(engine) + ".stream_arrow()",
            {"sql", "params", "batch_rows"},
            1,
            {{"decimals", false}, {"timeout", false}}};
}

namespace {

// Per-instance state of an `ArrowBatchStream`; the pipe and feed are owned here for the stream's
// whole life.
struct ArrowBatchStreamValue {
    EngineOptions options;  // a copy taken when the stream was opened
    // Shared with every `ArrowBatchBuilder`, so each converted batch and the schema getters read
    // the same field list.
    std::shared_ptr<const std::vector<ColumnarField>> fields;
    std::vector<std::string> column_names;
    // Freeing the stream without a close asks its producer to cancel.
    ColumnarPipe pipe;
    // Hands the batches to the awaitables of __anext__.
    Ref feed;
    ProcessStamp origin{};  // see binding/class.h

    // Only `feed` is reported to the collector, as it is the sole Python reference held by the
    // value.
    int gc_traverse(visitproc visit, void* arg) const { return visit_refs(visit, arg, feed); }
    void gc_clear() noexcept { feed.reset(); }
};

// Lock held, at delivery: the batch becomes an ArrowBatch (no value is
// converted), the end StopAsyncIteration.
struct ArrowBatchBuilder {
    std::shared_ptr<const std::vector<ColumnarField>> fields;

    // A null `take()` marks the end of the result, so iteration stops rather than yielding an
    // empty batch.
    PyResult<Ref> operator()(ColumnarDelivery& delivery) {
        const ColumnarBatch* batch = delivery.take();
        if (!batch) return stop_async_iteration();
        return arrow_batch_to_python(fields, *batch);
    }
};

struct ArrowStreamBuilder {
    EngineOptions options;

    PyResult<Ref> operator()(OpenedColumnarStream& opened) {
        // Column names are taken before `opened.pipe` is moved into the instance below.
        std::vector<std::string> names = arrow_field_names(*opened.fields);
        // The feed's receives wait without a limit: query_timeout bounds
        // each awaitable's own wait instead, so a late batch is kept.
        StartReceive start = [consumer = opened.pipe.consumer(), convert = ArrowBatchBuilder{opened.fields}](
                                 LoopBinding loop, Ref sink) {
            // The consumer is captured by value, so each receive reaches the pipe through the
            // closure rather than through the instance.
            return spawn_to_sink(std::move(loop), std::move(sink), arrow_stream_next(consumer, 0), convert);
        };
        PyResult<Ref> feed = new_stream_feed(std::move(start));
        // On failure the error is returned before the pipe is moved, leaving the pipe with
        // `opened`.
        if (!feed) return feed;
        return new_instance(arrow_batch_stream_class,
                            ArrowBatchStreamValue{options, opened.fields, std::move(names),
                                                  std::move(opened.pipe), std::move(feed).value()});
    }
};

const Signature kFetchArrow = fetch_arrow_signature("Db2iEngine");
const Signature kArrowPartitions = arrow_partitions_signature("Db2iEngine");
const Signature kStreamArrow = stream_arrow_signature("Db2iEngine");

PyResult<Ref> db2i_engine_stream_arrow(PyObject* self, const Args& args) {
    auto me = borrow_db2i_engine(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto batch_rows = args.to_optional<uint64_t>(2);
    if (!batch_rows) return std::move(batch_rows).error();
    auto decimals = decimals_argument(args, 3, "stream_arrow");
    if (!decimals) return std::move(decimals).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    // The timeout at index 4 becomes a limit that bounds the whole opening of the stream.
    auto limit = AsyncFace::limit_argument(**me, args, 4);
    if (!limit) return std::move(limit).error();
    // The limit is tagged with the SQL text before the text is moved into the operation.
    limit->name_statement(sql.value());
    EngineOptions options = (*me)->options;
    // 0 rows a batch would end the stream at once, as if the result were empty.
    const uint64_t rows = std::max<uint64_t>(batch_rows.value().value_or(kArrowBatchRows), 1);
    const uint64_t prefetch = options.prefetch_batches;
    const ColumnarReadOptions read{options.strip_char_padding, decimals.value()};
    // The limit picks the core the operation runs on, starting from the engine's own core.
    CoreHandle core = limit->core_for((*me)->core);
    // The opening runs bounded by the limit, and on success the builder turns its
    // `OpenedColumnarStream` into the iterator object.
    return start_operation(bounded(open_arrow_stream(std::move(core), std::move(sql).value(),
                                                     std::move(params).value(), read, rows, prefetch),
                                   std::move(limit).value()),
                           ArrowStreamBuilder{std::move(options)});
}

PyResult<Ref> arrow_batch_stream_anext(PyObject* self) {
    auto me = borrow_exclusive<ArrowBatchStreamValue>(self, arrow_batch_stream_class);
    if (!me) return std::move(me).error();
    const ArrowBatchStreamValue& v = **me;
    // Once cancelled, every later call ends iteration at once instead of awaiting a batch that
    // will not come.
    if (v.pipe.consumer()->cancelled.load()) return ended_stream_step();
    // The timeout comes from the options copied at opening, so later changes to the engine's
    // options do not affect this stream.
    return next_from_feed(v.feed.get(), v.options.query_timeout, "stream_arrow");
}

// All three parameters are optional (zero required), so `__aexit__` also accepts a call with no
// arguments.
const Signature kAexit{"ArrowBatchStream.__aexit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

using V = ArrowBatchStreamValue;

PyResult<Ref> arrow_batch_stream_c_schema(PyObject* self) {
    auto me = borrow_shared<V>(self, arrow_batch_stream_class);
    if (!me) return std::move(me).error();
    // Built from the field list alone, so the schema is available before any batch arrives and for
    // an empty result.
    return arrow_schema_capsule(*(*me)->fields);
}

PyMethodDef kMethods[] = {
    method_noargs<&stream_cancel<V, arrow_batch_stream_class>>(
        "cancel",
        "cancel($self)\n--\n\nCancela el stream: `SQLCancel` sobre el statement y la conexion\n"
        "se desconecta (no vuelve al pool). El proximo `__anext__` termina la iteracion."),
    method_noargs<&stream_aclose<V, arrow_batch_stream_class>>("aclose", kStreamAcloseDoc),
    method_noargs<&stream_aenter<V, arrow_batch_stream_class>>("__aenter__", "__aenter__($self)\n--\n\n"),
    method_kw<kAexit, &stream_aexit<V, arrow_batch_stream_class>>(
        "__aexit__", "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    method_noargs<&arrow_batch_stream_c_schema>("__arrow_c_schema__",
                                                "__arrow_c_schema__($self)\n--\n\nEl esquema de los lotes "
                                                "(interfaz PyCapsule de Arrow), sin leer filas."),
    kMethodsEnd,
};

PyGetSetDef kAttributes[] = {
    attribute<&stream_columns<V, arrow_batch_stream_class>>("columns", kColumnNamesDoc),
    attribute<&pyarrow_schema_of>(
        "schema",
        "El esquema de Arrow de los lotes como `pyarrow.Schema` (necesita pyarrow),\n"
        "desde la apertura y tambien para un resultado vacio; no lee filas."),
    kAttributesEnd,
};

// Called through `arrow_batch_stream_class` to create the Python type; `__aiter__` returns the
// stream itself, and `__anext__` goes to `arrow_batch_stream_anext`.
PyResult<Ref> build_type() {
    return TypeSpec::for_value<ArrowBatchStreamValue>("ArrowBatchStream")
        .doc(
            "Iterador asincrono de `ArrowBatch` de `stream_arrow`; lee por adelantado hasta\n"
            "`prefetch_batches` lotes y tiene `schema` desde la apertura. `aclose()`,\n"
            "`cancel()` y `async with` lo terminan.")
        .methods(kMethods)
        .attributes(kAttributes)
        .slot(Py_am_aiter, unary_slot<&stream_self<V, arrow_batch_stream_class>>())
        .slot(Py_am_anext, unary_slot<&arrow_batch_stream_anext>())
        .build();
}

}  // namespace

// `fetch_arrow` is served by the shared generic method, instantiated for the async face.
PyMethodDef db2i_fetch_arrow_method_def() {
    return method_kw<kFetchArrow, &fetch_arrow_method<AsyncFace>>("fetch_arrow", kFetchArrowDoc.data());
}

PyMethodDef db2i_arrow_partitions_method_def() {
    return method_kw<kArrowPartitions, &arrow_partitions_method<AsyncFace>>("arrow_partitions",
                                                                            kArrowPartitionsDoc);
}

// `stream_arrow` alone uses the engine-specific function in this file rather than a shared generic
// one.
PyMethodDef db2i_stream_arrow_method_def() {
    return method_kw<kStreamArrow, &db2i_engine_stream_arrow>("stream_arrow", kStreamArrowDoc);
}

}  // namespace kestrune
