// fetch_arrow, arrow_partitions and ArrowPartition.read for both engine
// classes: one body each over the engine's face (engine/engine_face_py.h,
// blocking/blocking_engine_py.h), instantiated by each class with its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow_operations.h"
#include "arrow_partitions/arrow_partition_py.h"
#include "arrow_partitions/partitioned_read.h"
#include "arrow_read/arrow_objects_py.h"
#include "base/joined_text.h"
#include "base/quoted.h"
#include "binding/binding.h"
#include "engine/call_limit_py.h"
#include "engine/progress_py.h"
#include "exceptions/exceptions_py.h"
#include "rows/params_py.h"

namespace kestrune {

// At delivery: the result becomes its ArrowTable (no value is converted).
struct ArrowTableBuilder {
    binding::PyResult<binding::Ref> operator()(ColumnarResult& result) const {
        return arrow_table_to_python(result);
    }
};

// The keyword `decimals` of the Arrow reads ("exact" when omitted or None):
// what DECIMAL and NUMERIC columns become. Another text is Parameter
// "{method}: decimals debe ser 'exact', 'fit', 'float64' o 'utf8', no '...'".
inline binding::PyResult<DecimalColumns> decimals_argument(const binding::Args& args, std::size_t index,
                                                           std::string_view method) {
    auto text = args.to_optional<std::string>(index);
    if (!text) return std::move(text).error();
    if (!*text) return DecimalColumns::Exact;
    if (std::optional<DecimalColumns> choice = decimal_columns_of(**text)) return *choice;
    return to_python_exception(EngineError::parameter(
        std::string(method) + ": decimals debe ser 'exact', 'fit', 'float64' o 'utf8', no " +
        quoted(**text)));
}

// The keywords `partition_on` and `partitions` of fetch_arrow: none when
// neither is given; one without the other is Parameter "{method}:
// partition_on y partitions van juntos: falta ..."; a partition_on that is no
// str or a partitions that is no int is the argument's TypeError.
inline binding::PyResult<std::optional<PartitionRequest>> partition_arguments(const binding::Args& args,
                                                                              std::size_t column,
                                                                              std::size_t count,
                                                                              std::string_view method) {
    if (!args.present(column) && !args.present(count)) return std::optional<PartitionRequest>{};
    if (!args.present(column) || !args.present(count)) {
        return to_python_exception(
            EngineError::parameter(std::string(method) + ": partition_on y partitions van juntos: falta " +
                                   (args.present(column) ? "partitions" : "partition_on")));
    }
    auto name = args.to<std::string>(column);
    if (!name) return std::move(name).error();
    auto partitions = args.to<int64_t>(count);
    if (!partitions) return std::move(partitions).error();
    return std::optional<PartitionRequest>(PartitionRequest{std::move(name).value(), partitions.value()});
}

// fetch_arrow(sql, params=None, *, decimals="exact", partition_on=None,
// partitions=None): borrow, `sql`, `decimals`, the partition keywords, the
// face's check, `params`, the partition request's check, then the body (the
// plain one, or the partitioned one) with the engine's strip_char_padding.
template <class Face>
binding::PyResult<binding::Ref> fetch_arrow_method(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto decimals = decimals_argument(args, 2, "fetch_arrow");
    if (!decimals) return std::move(decimals).error();
    auto request = partition_arguments(args, 3, 4, "fetch_arrow");
    if (!request) return std::move(request).error();
    auto limit = Face::limit_argument(**me, args, 5);
    if (!limit) return std::move(limit).error();
    limit->name_statement(sql.value());
    auto progress = progress_argument(args, 6, Face::kOnEventLoop);
    if (!progress) return std::move(progress).error();
    if (auto ready = Face::before_data(); !ready) return std::move(ready).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    const typename Face::Value& engine = **me;
    const ColumnarReadOptions read{engine.options.strip_char_padding, decimals.value()};
    CallLimit bound = progress_limit(std::move(limit).value(), *progress, "fetch_arrow");
    CoreHandle core = progress_core(bound.core_for(engine.core), *progress);
    if (!*request) {
        return run_reported<Face>(engine, *progress,
                                  bounded(engine_fetch_arrow(std::move(core), std::move(sql).value(),
                                                             std::move(params).value(), read),
                                          std::move(bound)),
                                  ArrowTableBuilder{});
    }
    if (auto checked = check_partition_request(*sql, **request, "fetch_arrow"); !checked) {
        return to_python_exception(std::move(checked).error());
    }
    return run_reported<Face>(
        engine, *progress,
        bounded(engine_fetch_arrow_partitioned(std::move(core), std::move(sql).value(),
                                               std::move(params).value(), std::move(**request), read),
                std::move(bound)),
        ArrowTableBuilder{});
}

// At delivery: the partitions become a list of ArrowPartition.
struct ArrowPartitionsBuilder {
    binding::PyResult<binding::Ref> operator()(std::vector<ArrowPartition>& partitions) const {
        return arrow_partitions_to_python(partitions);
    }
};

// arrow_partitions(sql, params=None, *, partition_on, partitions,
// decimals="exact", timeout=None): as fetch_arrow with partition_on, up to
// the plan; the limit bounds the query of the bounds.
template <class Face>
binding::PyResult<binding::Ref> arrow_partitions_method(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto request = partition_arguments(args, 2, 3, "arrow_partitions");
    if (!request) return std::move(request).error();
    auto decimals = decimals_argument(args, 4, "arrow_partitions");
    if (!decimals) return std::move(decimals).error();
    auto limit = Face::limit_argument(**me, args, 5);
    if (!limit) return std::move(limit).error();
    limit->name_statement(sql.value());
    if (auto ready = Face::before_data(); !ready) return std::move(ready).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    if (auto checked = check_partition_request(*sql, **request, "arrow_partitions"); !checked) {
        return to_python_exception(std::move(checked).error());
    }
    const typename Face::Value& engine = **me;
    CoreHandle core = limit->core_for(engine.core);
    return Face::run(
        engine,
        bounded(engine_arrow_partitions(std::move(core), std::move(sql).value(), std::move(params).value(),
                                        std::move(**request), decimals.value()),
                std::move(limit).value()),
        ArrowPartitionsBuilder{});
}

// ArrowPartition.read(engine, *, timeout=None) on an engine of the face's
// class: the partition's statement read as fetch_arrow reads, with the
// engine's strip_char_padding and the partition's decimals. `args` are the
// read's own (engine, timeout).
template <class Face>
binding::PyResult<binding::Ref> read_partition_method(PyObject* engine_object,
                                                      std::shared_ptr<const ArrowPartition> partition,
                                                      const binding::Args& args) {
    auto me = Face::borrow(engine_object);
    if (!me) return std::move(me).error();
    auto limit = Face::limit_argument(**me, args, 1, "ArrowPartition.read");
    if (!limit) return std::move(limit).error();
    if (auto ready = Face::before_data(); !ready) return std::move(ready).error();
    const typename Face::Value& engine = **me;
    CoreHandle core = limit->core_for(engine.core);
    return Face::run(
        engine,
        bounded(engine_read_arrow_partition(std::move(core), *partition, engine.options.strip_char_padding),
                std::move(limit).value()),
        ArrowTableBuilder{});
}

// What stream_arrow opens: the statement and how its batches are read.
struct ArrowStreamRequest {
    std::string sql;
    std::vector<ParamValue> params;
    ColumnarReadOptions read;
    uint64_t batch_rows = kArrowBatchRows;
    SharedProgress progress;  // none unless asked for
};

// stream_arrow(sql, params=None, batch_rows=None, *, decimals="exact",
// timeout=None, progress=None): borrow, `sql`, `batch_rows`, `decimals`, the
// face's check, `params`, `timeout`, `progress` (told on the caller's thread
// as batches reach it, so it needs no loop of its own); then `open(engine, core, request, limit)` opens the
// stream of the engine class (the limit bounds the opening; each batch is
// bounded by query_timeout).
template <class Face, auto Open>
binding::PyResult<binding::Ref> stream_arrow_method(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto batch_rows = args.to_optional<uint64_t>(2);
    if (!batch_rows) return std::move(batch_rows).error();
    auto decimals = decimals_argument(args, 3, "stream_arrow");
    if (!decimals) return std::move(decimals).error();
    if (auto ready = Face::before_data(); !ready) return std::move(ready).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    auto limit = Face::limit_argument(**me, args, 4);
    if (!limit) return std::move(limit).error();
    limit->name_statement(sql.value());
    auto progress = progress_argument(args, 5, false);
    if (!progress) return std::move(progress).error();
    const typename Face::Value& engine = **me;
    // 0 rows a batch would end the stream at once, as if the result were empty.
    ArrowStreamRequest request{std::move(sql).value(), std::move(params).value(),
                               ColumnarReadOptions{engine.options.strip_char_padding, decimals.value()},
                               std::max<uint64_t>(batch_rows.value().value_or(kArrowBatchRows), 1),
                               std::move(progress).value()};
    CoreHandle core = limit->core_for(engine.core);
    return Open(engine, std::move(core), std::move(request), std::move(limit).value());
}

inline constexpr auto kFetchArrowDoc = join_text(
    "fetch_arrow($self, sql, params=None, *, decimals='exact', partition_on=None, partitions=None, "
    "timeout=None, progress=None)\n--\n\n"
    "Ejecuta `sql` y devuelve el resultado completo como `ArrowTable` (columnas\n"
    "de Arrow, leidas por bloques sin un objeto Python por valor). `decimals`:\n"
    "'exact' (decimal128, decimal256 pasados 38 digitos), 'fit' (decimal128 hasta\n"
    "38 digitos, utf8 pasados), 'float64' o 'utf8'. Con `partition_on` (columna\n"
    "entera, de fecha o de timestamp) y `partitions` N, lee sus limites, los parte\n"
    "en N rangos (y el de NULL) y los lee a la vez por el pool, en orden de rango.\n",
    kProgressDoc);

inline constexpr const char kArrowPartitionsDoc[] =
    "arrow_partitions($self, sql, params=None, *, partition_on, partitions, decimals='exact', "
    "timeout=None)\n--\n\n"
    "Lee los limites de `partition_on` y devuelve una lista de `ArrowPartition`:\n"
    "un rango cada una (el de NULL al final), que `part.read(engine)` lee en otro\n"
    "proceso con su propio engine. Ni la lista ni sus partes llevan credenciales.";

inline constexpr const char kStreamArrowDoc[] =
    "stream_arrow($self, sql, params=None, batch_rows=None, *, decimals='exact', timeout=None, "
    "progress=None)\n--\n\n"
    "Devuelve un stream de `ArrowBatch` de hasta `batch_rows` filas (default\n"
    "65536) sobre `sql`, con las reglas de timeout, cancel y cierre de los streams;\n"
    "`schema` esta desde la apertura. `decimals` como en `fetch_arrow`.\n"
    "Con `progress`, llama a `progress(entregadas, None)` con las filas entregadas hasta\n"
    "ahora en el hilo que itera (el del loop en Db2iEngine), como mucho cada 0,2 s, y al\n"
    "final de los datos con el total; una excepcion suya cancela el stream y la levanta\n"
    "el paso siguiente.";

// The entries of the Arrow reads in the method table of the engine class
// whose face is Face, with their signatures (which name that class) and
// how the class opens an Arrow stream.
template <class Face, const binding::Signature& FetchArrow, const binding::Signature& Partitions,
          const binding::Signature& StreamArrow, auto OpenArrowStream>
struct ArrowReadMethods {
    static PyMethodDef fetch_arrow() {
        return binding::method_kw<FetchArrow, &fetch_arrow_method<Face>>("fetch_arrow",
                                                                         kFetchArrowDoc.data());
    }
    static PyMethodDef arrow_partitions() {
        return binding::method_kw<Partitions, &arrow_partitions_method<Face>>("arrow_partitions",
                                                                              kArrowPartitionsDoc);
    }
    static PyMethodDef stream_arrow() {
        return binding::method_kw<StreamArrow, &stream_arrow_method<Face, OpenArrowStream>>("stream_arrow",
                                                                                            kStreamArrowDoc);
    }
};

}  // namespace kestrune
