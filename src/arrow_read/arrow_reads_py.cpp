/*
 * Declares the argument signatures of fetch_arrow, arrow_partitions and stream_arrow, defines the
 * ArrowBatchStream class and binds the three methods to Db2iEngine. open_stream_arrow opens the
 * columnar stream with the request's SQL, parameters, read settings and batch_rows, plus the
 * engine's prefetch_batches, and hands it to Stream::open with the call's limit and progress.
 * ArrowKind gives AsyncStream what it needs: the field list and names kept from the opening, the
 * receiver of each message, the converter, and the row count of a delivery. ArrowBatchBuilder
 * turns each delivered batch into an ArrowBatch over the same shared field list.
 */
#include "arrow_read/arrow_reads_py.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "arrow/arrow_operations.h"
#include "arrow_read/arrow_methods_py.h"
#include "arrow_read/arrow_objects_py.h"
#include "bridge/bridge_py.h"
#include "config/engine_options.h"
#include "engine/db2i_engine_py.h"
#include "engine/engine_face_py.h"
#include "rows/params_py.h"
#include "stream/stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
}  // namespace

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

// Unlike the other two signatures, this one flags partition_on and partitions true; decimals and
// timeout are flagged false, as in fetch_arrow.
Signature arrow_partitions_signature(std::string_view engine) {
    return {std::string(engine) + ".arrow_partitions()",
            {"sql", "params"},
            1,
            {{"partition_on", true}, {"partitions", true}, {"decimals", false}, {"timeout", false}}};
}

// batch_rows is a third positional name here, and there are no partition keywords.
Signature stream_arrow_signature(std::string_view engine) {
    return {std::string(engine) + ".stream_arrow()",
            {"sql", "params", "batch_rows"},
            1,
            {{"decimals", false}, {"timeout", false}, {"progress", false}}};
}

// Lock held, at delivery: the batch becomes an ArrowBatch (no value is
// converted), the end StopAsyncIteration.
// Outside the anonymous namespace: the coroutine frame of the delivery, a
// header's, holds it.
struct ArrowBatchBuilder {
    // The field list of the opening, shared by every ArrowBatch this builder makes, so a batch
    // does not rebuild it.
    std::shared_ptr<const std::vector<ColumnarField>> fields;

    binding::PyResult<binding::Ref> operator()(ColumnarDelivery& delivery) {
        const ColumnarBatch* batch = delivery.take();
        // take() gives null once the stream is done; StopAsyncIteration then ends an `async for`.
        if (!batch) return stop_async_iteration();
        return arrow_batch_to_python(fields, *batch);
    }
};

namespace {

// Arrow batches over one query.
struct ArrowKind : QueryStreamKind<ColumnarMessage, ColumnarField> {
    static constexpr AsyncStreamInfo kInfo{
        "ArrowBatchStream", "stream_arrow",
        "Iterador asincrono de `ArrowBatch` de `stream_arrow`; lee por adelantado hasta\n"
        "`prefetch_batches` lotes y tiene `schema` desde la apertura. `aclose()`,\n"
        "`cancel()` y `async with` lo terminan.",
        "cancel($self)\n--\n\nCancela el stream: `SQLCancel` sobre el statement y la conexion\n"
        "se desconecta (no vuelve al pool). El proximo `__anext__` termina la iteracion."};

    // The names are worked out once from the fields, so `columns` and `schema` answer from the
    // opening without reading rows.
    static Own own_of(OpenedColumnarStream& opened) {
        return Own{opened.fields, arrow_field_names(*opened.fields)};
    }
    static auto receiver(const Own&) {
        return [](const std::shared_ptr<PipeConsumer<Message>>& consumer) {
            // The receiver ignores Own; each call asks arrow_stream_next for the consumer's next
            // message.
            return arrow_stream_next(consumer, 0);
        };
    }
    static ArrowBatchBuilder converter(const EngineOptions&, const Own& own) {
        return ArrowBatchBuilder{own.columns};
    }
    // Rows of the delivered ArrowBatch; arrow_batch_rows gives 0 for any other object.
    static uint64_t delivered_rows(PyObject* batch) { return arrow_batch_rows(batch); }
    static std::array<PyMethodDef, 1> methods();
    static std::array<PyGetSetDef, 2> attributes();
};

using Stream = AsyncStream<ArrowKind, arrow_batch_stream_class>;

std::array<PyMethodDef, 1> ArrowKind::methods() {
    return {arrow_c_schema_method<Stream::Value, arrow_batch_stream_class>()};
}

std::array<PyGetSetDef, 2> ArrowKind::attributes() {
    return arrow_stream_attributes<Stream::Value, arrow_batch_stream_class>();
}

}  // namespace

// Outside the anonymous namespace because the header declares it extern and the header's templates
// take it as their Cell.
ClassCell arrow_batch_stream_class{"ArrowBatchStream", &Stream::build_type};

namespace {

// Built with "Db2iEngine" so that argument errors name that class.
const Signature kFetchArrow = fetch_arrow_signature("Db2iEngine");
const Signature kArrowPartitions = arrow_partitions_signature("Db2iEngine");
const Signature kStreamArrow = stream_arrow_signature("Db2iEngine");

PyResult<Ref> open_stream_arrow(const Db2iEngineValue& engine, CoreHandle core, ArrowStreamRequest request,
                                CallLimit limit) {
    // sql and params are moved out of the request; prefetch_batches comes from the engine's
    // options, not from the call.
    return Stream::open(engine.options,
                        open_arrow_stream(std::move(core), std::move(request.sql), std::move(request.params),
                                          request.read, request.batch_rows, engine.options.prefetch_batches),
                        std::move(limit), std::move(request.progress));
}

using Reads = ArrowReadMethods<AsyncFace, kFetchArrow, kArrowPartitions, kStreamArrow, &open_stream_arrow>;

}  // namespace

// Each def comes from the ArrowReadMethods instance built with the three signatures and
// open_stream_arrow.
PyMethodDef db2i_fetch_arrow_method_def() { return Reads::fetch_arrow(); }
PyMethodDef db2i_arrow_partitions_method_def() { return Reads::arrow_partitions(); }
PyMethodDef db2i_stream_arrow_method_def() { return Reads::stream_arrow(); }

}  // namespace kestrune
