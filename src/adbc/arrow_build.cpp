#include "adbc/arrow_build.h"

#include <cstring>
#include <string>

namespace kestrune::adbc {

namespace {

// Where the members of a node of `type` go: its children, or for a map the
// children of its one entries struct (which nanoarrow makes with the type).
ArrowSchema** member_slots(ArrowSchema* schema, ArrowType type) {
    return type == NANOARROW_TYPE_MAP ? schema->children[0]->children : schema->children;
}

// Sets `schema` (initialised, without a type) to `shape`, members and all.
Status set_shape(ArrowSchema* schema, const Shape& shape) {
    const int64_t count = static_cast<int64_t>(shape.members.size());
    int code = 0;
    if (shape.type == NANOARROW_TYPE_STRUCT) {
        code = ArrowSchemaSetTypeStruct(schema, count);
    } else if (shape.type == NANOARROW_TYPE_DENSE_UNION) {
        code = ArrowSchemaSetTypeUnion(schema, shape.type, count);
    } else {
        code = ArrowSchemaSetType(schema, shape.type);
    }
    if (code == 0) code = ArrowSchemaSetName(schema, shape.name);
    if (code != 0) return build_failed("el esquema", code);
    if (!shape.nullable) schema->flags &= ~ARROW_FLAG_NULLABLE;
    ArrowSchema** slots = member_slots(schema, shape.type);
    for (int64_t i = 0; i < count; ++i) {
        if (Status s = set_shape(slots[i], shape.members[static_cast<std::size_t>(i)]); !s) return s;
    }
    return {};
}

// Finishes `array` and moves it with `schema` into a stream of that one batch.
Status export_one_batch(OwnedArrowSchema& schema, OwnedArrowArray& array, ArrowArrayStream* out) {
    ArrowError error;
    if (int code = ArrowArrayFinishBuildingDefault(array.get(), &error))
        return build_failed("el resultado", code);
    if (int code = ArrowBasicArrayStreamInit(out, schema.get(), 1)) return build_failed("el resultado", code);
    // The stream took the schema over.
    schema->release = nullptr;
    ArrowArray batch;
    array.move_to(&batch);
    ArrowBasicArrayStreamSetArray(out, 0, &batch);
    return {};
}

}  // namespace

EngineError build_failed(const char* what, int code) {
    return EngineError::interface(std::string("no se pudo construir ") + what + ": " + std::strerror(code));
}

Status Appender::status() const {
    if (failed_ != 0) return build_failed("el resultado", failed_);
    return {};
}

Status build_answer(const Shape& shape, const std::function<void(Appender&, ArrowArray* root)>& fill,
                    ArrowArrayStream* out) {
    OwnedArrowSchema schema;
    ArrowSchemaInit(schema.get());
    if (Status s = set_shape(schema.get(), shape); !s) return s;
    OwnedArrowArray array;
    ArrowError error;
    if (int code = ArrowArrayInitFromSchema(array.get(), schema.get(), &error))
        return build_failed("el resultado", code);
    if (int code = ArrowArrayStartAppending(array.get())) return build_failed("el resultado", code);
    Appender app;
    fill(app, array.get());
    if (Status s = app.status(); !s) return s;
    return export_one_batch(schema, array, out);
}

Status set_field(ArrowSchema* schema, ArrowType type, const char* name, bool nullable) {
    return set_shape(schema, Shape{name, type, nullable});
}

Status empty_result(ArrowArrayStream* out) {
    OwnedArrowSchema schema;
    ArrowSchemaInit(schema.get());
    if (Status s = set_shape(schema.get(), struct_of("", {})); !s) return s;
    if (int code = ArrowBasicArrayStreamInit(out, schema.get(), 0)) return build_failed("el resultado", code);
    schema->release = nullptr;
    return {};
}

}  // namespace kestrune::adbc
