// Each __next__ moves the stream's connection and open statement into one
// fetch job on the engine's runtime and waits with the interpreter lock
// released, so at most one batch is in memory and nothing is fetched ahead.
#include "blocking/blocking_arrow_stream_py.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "blocking/blocking_engine_py.h"
#include "blocking/blocking_stream_step_py.h"
#include "columnar/arrow_methods_py.h"
#include "columnar/arrow_objects_py.h"
#include "columnar/arrow_operations.h"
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
    RuntimeHandle runtime;  // the opening engine's; the stream holds neither the engine nor its core
    std::shared_ptr<const std::vector<ArrowField>> fields;
    std::vector<std::string> column_names;
    // Present from the open until the end, a failed step or the release;
    // empty while a fetch job holds it.
    HeldArrow cursor;
    uint64_t batch_rows = kArrowBatchRows;
    bool exhausted = false;
    ProcessStamp origin{};  // see binding/class.h
};

const Signature kFetchArrow{"BlockingEngine.fetch_arrow()", {"sql", "params"}, 1};
const Signature kStreamArrow{"BlockingEngine.stream_arrow()", {"sql", "params", "batch_rows"}, 1};

PyResult<Ref> blocking_engine_stream_arrow(PyObject* self, const Args& args) {
    auto me = borrow_blocking_engine(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto batch_rows = args.to_optional<uint64_t>(2);
    if (!batch_rows) return std::move(batch_rows).error();
    if (auto guard = ensure_no_running_loop(); !guard) return std::move(guard).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    const BlockingEngineValue& engine = **me;
    const uint64_t rows = std::max<uint64_t>(batch_rows.value().value_or(kArrowBatchRows), 1);
    Result<HeldArrow> opened =
        wait_unlocked(engine.runtime.runtime(),
                      engine_open_arrow_cursor(engine.core, std::move(sql).value(), std::move(params).value(),
                                               engine.options.strip_char_padding, rows));
    if (!opened) return to_python_exception(std::move(opened).error());
    HeldArrow held = std::move(opened).value();
    auto fields = std::make_shared<const std::vector<ArrowField>>(held.cursor().fields());
    std::vector<std::string> names = arrow_field_names(*fields);
    return new_instance(blocking_arrow_stream_class,
                        BlockingArrowStreamValue{engine.runtime.handle(), std::move(fields), std::move(names),
                                                 std::move(held), rows, false});
}

// An empty Ref ends the iteration. The borrow stays taken while the lock is
// released, so a second thread gets "Already borrowed" at once.
PyResult<Ref> blocking_arrow_stream_next(PyObject* self) {
    auto me = borrow_exclusive<BlockingArrowStreamValue>(self, blocking_arrow_stream_class);
    if (!me) return std::move(me).error();
    BlockingArrowStreamValue& v = **me;
    RuntimeHandle runtime = v.runtime;
    auto batch = blocking_stream_step(*runtime, v.cursor, v.exhausted, ArrowFetchStep{v.batch_rows});
    if (!batch) return std::move(batch).error();
    if (!*batch) return Ref();
    return arrow_batch_to_python(v.fields, std::move(**batch));
}

PyGetSetDef kAttributes[] = {
    attribute<&stream_columns<BlockingArrowStreamValue, blocking_arrow_stream_class>>("columns"),
    kAttributesEnd,
};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<BlockingArrowStreamValue>("BlockingArrowStream")
        .doc(
            "Iterador sincrono de `ArrowBatch`: cada `__next__` lee un lote con el\n"
            "GIL liberado; nada se lee por adelantado.")
        .attributes(kAttributes)
        .slot(Py_tp_iter, unary_slot<&stream_self<BlockingArrowStreamValue, blocking_arrow_stream_class>>())
        .slot(Py_tp_iternext, unary_slot<&blocking_arrow_stream_next>())
        .build();
}

}  // namespace

PyMethodDef blocking_fetch_arrow_method_def() {
    return method_kw<kFetchArrow, &fetch_arrow_method<BlockingFace>>("fetch_arrow", kFetchArrowDoc);
}

PyMethodDef blocking_stream_arrow_method_def() {
    return method_kw<kStreamArrow, &blocking_engine_stream_arrow>("stream_arrow", kStreamArrowDoc);
}

}  // namespace kestrune
