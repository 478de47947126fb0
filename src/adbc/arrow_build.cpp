#include "adbc/arrow_build.h"

#include <cstring>
#include <string>

namespace kestrune::adbc {

EngineError build_failed(const char* what, int code) {
    return EngineError::interface(std::string("no se pudo construir ") + what + ": " + std::strerror(code));
}

Status set_field(ArrowSchema* schema, ArrowType type, const char* name, bool nullable) {
    if (int code = ArrowSchemaSetType(schema, type)) return build_failed("el esquema", code);
    if (int code = ArrowSchemaSetName(schema, name)) return build_failed("el esquema", code);
    if (!nullable) schema->flags &= ~ARROW_FLAG_NULLABLE;
    return {};
}

Status start_array(ArrowSchema* schema, ArrowArray* out) {
    ArrowError error;
    if (int code = ArrowArrayInitFromSchema(out, schema, &error)) return build_failed("el resultado", code);
    if (int code = ArrowArrayStartAppending(out)) return build_failed("el resultado", code);
    return {};
}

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

Status empty_result(ArrowArrayStream* out) {
    OwnedArrowSchema schema;
    ArrowSchemaInit(schema.get());
    if (int code = ArrowSchemaSetTypeStruct(schema.get(), 0)) return build_failed("el esquema", code);
    if (int code = ArrowBasicArrayStreamInit(out, schema.get(), 0)) return build_failed("el resultado", code);
    schema->release = nullptr;
    return {};
}

}  // namespace kestrune::adbc
