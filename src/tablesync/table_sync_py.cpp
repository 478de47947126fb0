// TableSync: MERGE/upsert and table transfer between engines. Its operations
// arrive with the table work; for now the object holds what they will use.
#include "tablesync/table_sync_py.h"

#include "module/registry.h"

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

PyResult<Ref> build_type() { return TypeSpec::for_value<TableSync>("TableSync").build(); }

}  // namespace

}  // namespace kestrune
