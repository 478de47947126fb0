// fetch_arrow for both engine classes: one body over the engine's face
// (engine/engine_face_py.h, blocking/blocking_engine_py.h), instantiated by
// each class with its own.
#pragma once

#include <string>
#include <utility>

#include "binding/binding.h"
#include "columnar/arrow_objects_py.h"
#include "columnar/arrow_operations.h"
#include "rows/params_py.h"

namespace kestrune {

// At delivery: the result becomes its ArrowTable (no value is converted).
struct ArrowTableBuilder {
    binding::PyResult<binding::Ref> operator()(ArrowResult& result) const {
        return arrow_table_to_python(result);
    }
};

// fetch_arrow(sql, params=None): borrow, `sql`, the face's check, `params`,
// then the body with the engine's strip_char_padding.
template <class Face>
binding::PyResult<binding::Ref> fetch_arrow_method(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    if (auto ready = Face::before_data(); !ready) return std::move(ready).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    const typename Face::Value& engine = **me;
    return Face::run(engine,
                     engine_fetch_arrow(engine.core, std::move(sql).value(), std::move(params).value(),
                                        engine.options.strip_char_padding),
                     ArrowTableBuilder{});
}

inline constexpr const char kFetchArrowDoc[] =
    "fetch_arrow($self, sql, params=None)\n--\n\n"
    "Ejecuta `sql` y devuelve el resultado completo como `ArrowTable` (columnas\n"
    "de Arrow, leidas por bloques sin un objeto Python por valor).";

inline constexpr const char kStreamArrowDoc[] =
    "stream_arrow($self, sql, params=None, batch_rows=None)\n--\n\n"
    "Devuelve un stream de `ArrowBatch` de hasta `batch_rows` filas (default\n"
    "65536) sobre `sql`, con las reglas de timeout, cancel y cierre de los streams.";

}  // namespace kestrune
