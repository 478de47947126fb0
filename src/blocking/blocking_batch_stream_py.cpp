// BlockingBatchStream: the synchronous stream over one query. It owns its
// connection and open statement; each __next__ moves them into one fetch job
// on the engine's runtime and waits with the interpreter lock released, so at
// most one batch is in memory and nothing is fetched ahead.
#include "blocking/blocking_batch_stream_py.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "blocking/blocking_engine_py.h"
#include "blocking/blocking_stream_step_py.h"
#include "engine/call_limit_py.h"
#include "rows/params_py.h"
#include "rows/values_py.h"
#include "stream/batch_stream.h"
#include "stream/stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell blocking_batch_stream_class{"BlockingBatchStream", &build_type};

namespace {

struct BlockingBatchStreamValue {
    RuntimeHandle runtime;  // the opening engine's; the stream holds neither the engine nor its core
    EngineOptions options;  // a copy taken at the open
    std::vector<ColumnDesc> column_descs;
    std::vector<std::string> column_names;
    // Present from the open until the end, a failed fetch or the release;
    // empty while a fetch job holds it. Released statement first.
    HeldRows cursor;
    uint64_t batch_size = 0;
    bool exhausted = false;
    ProcessStamp origin{};  // see binding/class.h
};

// ---- Opening ----------------------------------------------------------------------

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
                        BlockingBatchStreamValue{engine.runtime.handle(), engine.options, std::move(columns),
                                                 std::move(names), std::move(held), size, false});
}

// ---- Iteration --------------------------------------------------------------------

PyResult<ExclusiveBorrow<BlockingBatchStreamValue>> borrow_exclusive_stream(PyObject* self) {
    return borrow_exclusive<BlockingBatchStreamValue>(self, blocking_batch_stream_class);
}

struct FetchStep {
    uint64_t batch_size;
    Result<std::vector<CellRow>> operator()(HeldRows& held) { return fetch_batch(held.cursor(), batch_size); }
};

// An empty Ref ends the iteration. The borrow stays taken while the lock is
// released, so a second thread gets "Already borrowed" at once.
PyResult<Ref> blocking_batch_stream_next(PyObject* self) {
    auto me = borrow_exclusive_stream(self);
    if (!me) return std::move(me).error();
    BlockingBatchStreamValue& v = **me;
    RuntimeHandle runtime = v.runtime;
    auto rows = blocking_stream_step(*runtime, v.cursor, v.exhausted, FetchStep{v.batch_size});
    if (!rows) return std::move(rows).error();
    if (!*rows) return Ref();
    return rows_to_python(v.column_descs, **rows, v.options.strip_char_padding, v.options.decimal_mode);
}

// close(), __exit__: frees the statement and gives the connection back; the
// iteration ends. In name only for a stream inherited through fork(): its
// statement and connection are the parent's.
PyResult<Ref> blocking_batch_stream_close(PyObject* self) {
    auto me = borrow_exclusive_anywhere<BlockingBatchStreamValue>(self, blocking_batch_stream_class);
    if (!me) return std::move(me).error();
    if (!(*me)->origin.here()) return none();
    (*me)->exhausted = true;
    (*me)->cursor.release();
    return none();
}

PyResult<Ref> blocking_batch_stream_exit(PyObject* self, const Args&) {
    return blocking_batch_stream_close(self);
}

const Signature kExit{"BlockingBatchStream.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

PyMethodDef kMethods[] = {
    method_noargs<&blocking_batch_stream_close>(
        "close",
        "close($self)\n--\n\nCierra el stream sin agotar: libera el statement y devuelve la\n"
        "conexion al pool. Luego `next()` termina la iteracion."),
    method_noargs<&stream_self<BlockingBatchStreamValue, blocking_batch_stream_class>>(
        "__enter__", "__enter__($self)\n--\n\n"),
    method_kw<kExit, &blocking_batch_stream_exit>(
        "__exit__", "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef kAttributes[] = {
    attribute<&stream_columns<BlockingBatchStreamValue, blocking_batch_stream_class>>("columns",
                                                                                      kColumnNamesDoc),
    kAttributesEnd,
};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<BlockingBatchStreamValue>("BlockingBatchStream")
        .doc(
            "Iterador sincrono por lotes. Mismo `RowCursor` que el async, pero\n"
            "`__next__` usa `runtime.block_on(fetch_batch)` -- RAM acotada igual.")
        .methods(kMethods)
        .attributes(kAttributes)
        .slot(Py_tp_iter, unary_slot<&stream_self<BlockingBatchStreamValue, blocking_batch_stream_class>>())
        .slot(Py_tp_iternext, unary_slot<&blocking_batch_stream_next>())
        .build();
}

}  // namespace

PyMethodDef blocking_stream_method_def() {
    return method_kw<kStream, &blocking_engine_stream>(
        "stream",
        "stream($self, sql, params=None, batch_size=None, *, timeout=None)\n--\n\n"
        "Streaming sincrono por lotes. Devuelve\n"
        "un `BlockingBatchStream` iterable con `for batch in ...`.");
}

}  // namespace kestrune
