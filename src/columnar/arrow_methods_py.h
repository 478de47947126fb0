// fetch_arrow for both engine classes: one body over the engine's face
// (engine/engine_face_py.h, blocking/blocking_engine_py.h), instantiated by
// each class with its own.
#pragma once

#include <string>
#include <utility>

#include "base/quoted.h"
#include "binding/binding.h"
#include "columnar/arrow_objects_py.h"
#include "columnar/arrow_operations.h"
#include "errors/exceptions_py.h"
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
    if (!*text || **text == "exact") return DecimalColumns::Exact;
    if (**text == "fit") return DecimalColumns::Fit;
    if (**text == "float64") return DecimalColumns::Float64;
    if (**text == "utf8") return DecimalColumns::Utf8;
    return to_python_exception(EngineError::parameter(
        std::string(method) + ": decimals debe ser 'exact', 'fit', 'float64' o 'utf8', no " +
        quoted(**text)));
}

// fetch_arrow(sql, params=None, *, decimals="exact"): borrow, `sql`,
// `decimals`, the face's check, `params`, then the body with the engine's
// strip_char_padding.
template <class Face>
binding::PyResult<binding::Ref> fetch_arrow_method(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto decimals = decimals_argument(args, 2, "fetch_arrow");
    if (!decimals) return std::move(decimals).error();
    if (auto ready = Face::before_data(); !ready) return std::move(ready).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    const typename Face::Value& engine = **me;
    const ColumnarReadOptions read{engine.options.strip_char_padding, decimals.value()};
    return Face::run(engine,
                     engine_fetch_arrow(engine.core, std::move(sql).value(), std::move(params).value(), read),
                     ArrowTableBuilder{});
}

inline constexpr const char kFetchArrowDoc[] =
    "fetch_arrow($self, sql, params=None, *, decimals='exact')\n--\n\n"
    "Ejecuta `sql` y devuelve el resultado completo como `ArrowTable` (columnas\n"
    "de Arrow, leidas por bloques sin un objeto Python por valor). `decimals`:\n"
    "'exact' (decimal128, decimal256 pasados 38 digitos), 'fit' (decimal128 hasta\n"
    "38 digitos, utf8 pasados), 'float64' o 'utf8'.";

inline constexpr const char kStreamArrowDoc[] =
    "stream_arrow($self, sql, params=None, batch_rows=None, *, decimals='exact')\n--\n\n"
    "Devuelve un stream de `ArrowBatch` de hasta `batch_rows` filas (default\n"
    "65536) sobre `sql`, con las reglas de timeout, cancel y cierre de los streams;\n"
    "`schema` esta desde la apertura. `decimals` como en `fetch_arrow`.";

}  // namespace kestrune
