// BatchStream: the asynchronous stream over one query, read with `async for`
// in batches of row dicts. The producer and the consumer's step are plain C++
// (stream/batch_stream.h); this file converts arguments and rows.
#include "stream/batch_stream_py.h"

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
#include "rows/params_py.h"
#include "rows/values_py.h"
#include "stream/batch_stream.h"
#include "stream/stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
}  // namespace

// Lock held, at delivery: the batch becomes a list of row dicts, the end
// StopAsyncIteration.
// Outside the anonymous namespace: the coroutine frame of the delivery, a
// header's, holds it.
struct BatchObjectBuilder {
    std::shared_ptr<const std::vector<ColumnDesc>> columns;
    std::string decimal_mode;
    bool strip_char_padding = true;

    binding::PyResult<binding::Ref> operator()(BatchDelivery& delivery) {
        const std::vector<CellRow>* rows = delivery.take();
        if (!rows) return stop_async_iteration();
        return rows_to_python(*columns, *rows, strip_char_padding, decimal_mode);
    }
    std::size_t weight(const BatchDelivery& delivery) const noexcept {
        return delivery.row_count() * columns->size();
    }
};

namespace {

// Batches of row dicts over one query.
struct BatchKind : QueryStreamKind<BatchMessage, ColumnDesc> {
    static constexpr AsyncStreamInfo kInfo{
        "BatchStream", "stream_batches",
        "Iterador asincrono de lotes (listas de filas) de `stream`; lee por adelantado\n"
        "hasta `prefetch_batches` lotes. `aclose()`, `cancel()` y `async with` lo terminan.",
        "cancel($self)\n--\n\nCancela el stream: pide a la tarea de prefetch "
        "un `SQLCancel` REAL\nsobre el statement y "
        "CONSUMIR la conexion (nunca vuelve al pool).\nSeguro de llamar "
        "mientras un `__anext__` esta en curso; el "
        "proximo\n`__anext__` sale con StopAsyncIteration.\n\nNO se dropea "
        "el receiver aca: si se dropeara, el `send` "
        "pendiente de la\ntarea fallaria y la tarea saldria por ese camino "
        "SIN ejecutar el\n`SQLCancel`. La senal "
        "(`cancel_tx`) es la unica via."};

    static Own own_of(OpenedBatchStream& opened) {
        auto columns = std::make_shared<const std::vector<ColumnDesc>>(std::move(opened.columns));
        std::vector<std::string> names = column_names(*columns);
        return Own{std::move(columns), std::move(names)};
    }
    static auto receiver(const Own&) {
        return [](const std::shared_ptr<PipeConsumer<Message>>& consumer) {
            return batch_stream_next(consumer, 0);
        };
    }
    static BatchObjectBuilder converter(const EngineOptions& options, const Own& own) {
        return BatchObjectBuilder{own.columns, options.decimal_mode, options.strip_char_padding};
    }
    static std::array<PyMethodDef, 0> methods() { return {}; }
    static std::array<PyGetSetDef, 1> attributes();
};

using Stream = AsyncStream<BatchKind, batch_stream_class>;

std::array<PyGetSetDef, 1> BatchKind::attributes() {
    return {attribute<&stream_columns<Stream::Value, batch_stream_class>>("columns", kColumnNamesDoc)};
}

}  // namespace

ClassCell batch_stream_class{"BatchStream", &Stream::build_type};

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
    return Stream::open(
        std::move(options),
        open_batch_stream(std::move(core), std::move(sql).value(), std::move(params).value(), size, prefetch),
        std::move(limit).value());
}

}  // namespace kestrune
