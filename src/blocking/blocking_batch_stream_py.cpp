// BlockingBatchStream: the synchronous stream over one query. It owns its
// connection and open statement; each __next__ moves them into one fetch job
// on the engine's runtime and waits with the interpreter lock released, so at
// most one batch is in memory and nothing is fetched ahead.
#include "blocking/blocking_batch_stream_py.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "blocking/blocking_engine_py.h"
#include "blocking/blocking_stream_py.h"
#include "engine/call_limit_py.h"
#include "rows/params_py.h"
#include "rows/values_py.h"
#include "stream/batch_stream.h"

namespace kestrune {

namespace {

using namespace binding;

struct BlockingBatchKind {
    struct State {
        RuntimeHandle runtime;  // the opening engine's; the stream holds neither the engine nor its core
        EngineOptions options;  // a copy taken at the open
        std::vector<ColumnDesc> column_descs;
        std::vector<std::string> column_names;
        // Present from the open until the end, a failed fetch or the
        // release; empty while a fetch job holds it. Released statement first.
        HeldRows cursor;
        uint64_t batch_size = 0;
    };

    static constexpr BlockingStreamSpec kInfo{
        "BlockingBatchStream",
        "Iterador sincrono por lotes. Mismo `RowCursor` que el async, pero\n"
        "`__next__` usa `runtime.block_on(fetch_batch)` -- RAM acotada igual.",
        "close($self)\n--\n\nCierra el stream sin agotar: libera el statement y devuelve la\n"
        "conexion al pool. Luego `next()` termina la iteracion."};

    static PyResult<Ref> next(State& v) {
        RuntimeHandle runtime = v.runtime;
        auto rows = blocking_stream_step(*runtime, v.cursor, BatchFetchStep{v.batch_size});
        if (!rows) return std::move(rows).error();
        if (!*rows || (*rows)->empty()) return Ref();
        return rows_to_python(v.column_descs, **rows, v.options.strip_char_padding, v.options.decimal_mode);
    }
    // Frees the statement and gives the connection back; the iteration ends.
    static void close(State& v) { v.cursor.release(); }

    static std::array<PyMethodDef, 0> methods() { return {}; }
    static std::array<PyGetSetDef, 1> attributes();
};

using Stream = BlockingStream<BlockingBatchKind, blocking_batch_stream_class>;

std::array<PyGetSetDef, 1> BlockingBatchKind::attributes() {
    return {
        attribute<&stream_columns<Stream::Value, blocking_batch_stream_class>>("columns", kColumnNamesDoc)};
}

const Signature kStream{"BlockingEngine.stream()", {"sql", "params", "batch_size"}, 1, {{"timeout", false}}};

PyResult<Ref> blocking_engine_stream(PyObject* self, const Args& args) {
    auto me = borrow_blocking_engine(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto batch_size = args.to_optional<uint64_t>(2);
    if (!batch_size) return std::move(batch_size).error();
    if (auto guard = ensure_no_running_loop(); !guard) return std::move(guard).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    // The limit bounds the opening; each batch is bounded by query_timeout.
    auto limit = BlockingFace::limit_argument(**me, args, 3);
    if (!limit) return std::move(limit).error();
    limit->name_statement(sql.value());
    const BlockingEngineValue& engine = **me;
    // A batch size of 0 would make a non-empty result look empty: it counts
    // as 1, as in every other stream.
    const uint64_t size =
        std::max<uint64_t>(batch_size.value().value_or(engine.options.stream_batch_size), 1);
    CoreHandle core = limit->core_for(engine.core);
    PyResult<HeldRows> opened = wait_unlocked(
        engine.runtime.runtime(),
        bounded(engine_open_cursor(std::move(core), std::move(sql).value(), std::move(params).value()),
                std::move(limit).value()));
    if (!opened) return std::move(opened).error();
    HeldRows held = std::move(opened).value();
    std::vector<ColumnDesc> columns = held.cursor().columns();
    std::vector<std::string> names = column_names(columns);
    return new_instance(blocking_batch_stream_class,
                        Stream::Value{{engine.runtime.handle(), engine.options, std::move(columns),
                                       std::move(names), std::move(held), size}});
}

}  // namespace

ClassCell blocking_batch_stream_class{"BlockingBatchStream", &Stream::build_type};

PyMethodDef blocking_stream_method_def() {
    return method_kw<kStream, &blocking_engine_stream>(
        "stream",
        "stream($self, sql, params=None, batch_size=None, *, timeout=None)\n--\n\n"
        "Streaming sincrono por lotes. Devuelve\n"
        "un `BlockingBatchStream` iterable con `for batch in ...`.");
}

}  // namespace kestrune
