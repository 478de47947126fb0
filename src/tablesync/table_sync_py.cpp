// TableSync: MERGE/upsert and table transfer between engines. Its operations
// arrive with the table work; for now the object holds what they will use.
#include "tablesync/table_sync_py.h"

#include <algorithm>

#include "engine/db2i_engine_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell table_sync_class{"TableSync", &build_type};

Ref new_table_sync_object(TableSync value) {
    return new_instance_or_panic(table_sync_class, std::move(value));
}

namespace {

const Signature kDb2iEngineTableSync{"Db2iEngine.table_sync()", {"source"}, 0};

PyResult<Ref> db2i_engine_table_sync(PyObject* self, const Args& args) {
    auto me = borrow_db2i_engine(self);
    if (!me) return std::move(me).error();
    TableSync value;
    if (args.present(0)) {
        auto source = borrow_argument<Db2iEngineValue>(args, 0, db2i_engine_class);
        if (!source) return std::move(source).error();
        value.source = (*source)->core;
    }
    const EngineOptions& options = (*me)->options;
    value.dest = (*me)->core;
    value.merge_chunk_size = options.merge_chunk_size;
    value.merge_max_workers = std::max<uint64_t>(options.merge_max_workers, 1);
    return new_table_sync_object(std::move(value));
}

}  // namespace

PyMethodDef db2i_engine_table_sync_def() noexcept {
    return method_kw<kDb2iEngineTableSync, &db2i_engine_table_sync>(
        "table_sync",
        "table_sync($self, source=None)\n--\n\n"
        "Devuelve un `TableSync` que hace MERGE/upsert contra este engine\n"
        "(`dest`), opcionalmente leyendo de `source` (por ahora `source` no se\n"
        "usa en `merge()` -- queda para un `transfer()` futuro que lea de un\n"
        "engine y escriba en otro en un solo paso). Composicion, nunca\n"
        "herencia (ver `tablesync/mod`).");
}

namespace {

PyResult<Ref> build_type() { return TypeSpec::for_value<TableSync>("TableSync").build(); }

}  // namespace

}  // namespace kestrune
